// Helpers for database tests: a canonical description of a database's contents to compare a live
// database with its reopened self.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/db/engine.h"
#include "temp_dir.h"

namespace tessarine::testing {

// Metadata of every value kind, different for each n, so that a reopen that
// damages or drops an entry shows.
inline Metadata metadata_of(int n) {
  Metadata metadata;
  metadata.emplace("n", MetadataValue(int64_t{n}));
  metadata.emplace("even", MetadataValue(n % 2 == 0));
  metadata.emplace("score", MetadataValue(n * 0.25 - 3.0));
  metadata.emplace("tag", MetadataValue("tag " + std::to_string(n % 7)));
  return metadata;
}

// One metadata value with its kind: 1 and 1.0 and true differ.
inline std::string describe(const MetadataValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        char text[40];
        if constexpr (std::is_same_v<V, bool>) {
          return v ? "bool:true" : "bool:false";
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return "int:" + std::to_string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          std::snprintf(text, sizeof(text), "float:%.17g", v);
          return text;
        } else {
          return "str:" + v;
        }
      },
      value);
}

// collection name -> "dimension d" then, for each live document in
// insertion order, "id|text|metadata|embedding": the metadata entries sorted
// by key with their kinds, the embedding as stored (the raw vector, or the
// codes decoded) to the last bit.
using Contents = std::map<std::string, std::vector<std::string>>;

inline Contents contents_of(const Engine& engine) {
  Contents out;
  for (const std::string& name : engine.list_collections()) {
    std::vector<std::string>& lines = out[name];
    auto info = engine.collection_info(name);
    auto documents = engine.find(name, std::nullopt, 0, std::nullopt, /*include_embedding=*/true);
    if (!info.ok() || !documents.ok()) continue;
    lines.push_back("dimension " + std::to_string(info->dimension));
    for (const StoredDocument& stored : *documents) {
      const Document& document = *stored.document;
      std::map<std::string, std::string> metadata;
      for (const auto& [key, value] : document.metadata) metadata.emplace(key, describe(value));
      std::string line = format_uuid(document.id) + "|" + document.text + "|";
      for (const auto& [key, value] : metadata) line += key + "=" + value + ";";
      line += "|";
      char number[40];
      for (float x : stored.embedding) {
        std::snprintf(number, sizeof(number), "%a ", static_cast<double>(x));
        line += number;
      }
      lines.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace tessarine::testing
