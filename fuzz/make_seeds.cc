// Writes the seed corpora of the fuzz targets: real, valid encodings made by
// the library itself, a few kilobytes per target.
//   tessarine_fuzz_seeds <corpus-root>   writes <corpus-root>/<target>/seed-*
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/db/database.h"
#include "core/format/codec.h"
#include "core/format/persistence.h"
#include "core/format/wal.h"
#include "fuzz_support.h"

using namespace tessarine;
namespace fs = std::filesystem;

namespace {

// Reads a whole file into bytes; a file that cannot be opened gives an empty vector, which is then
// written as an empty seed.
std::vector<uint8_t> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seeds land in <root>/<target>/seed-<name>, with the target directory created on demand;
// write_file truncates, so rerunning overwrites a seed of the same name, and a failed write is
// fatal.
void write_seed(const fs::path& root, const std::string& target, const std::string& name,
                std::span<const uint8_t> bytes) {
  fs::create_directories(root / target);
  fuzzing::write_file(root / target / ("seed-" + name), bytes);
}

// Text seeds are written as their raw bytes, with no terminator.
void write_seed(const fs::path& root, const std::string& target, const std::string& name,
                std::string_view text) {
  write_seed(root, target, name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Each component is an integer from -5 to 5; for i = 1 and dimension 3: (7+0)%11-5 = 2, (7+3)%11-5
// = 5, (7+6)%11-5 = -3, giving {2, 5, -3}.
std::vector<float> embedding_for(int i, uint64_t dimension) {
  std::vector<float> v(dimension);
  for (uint64_t d = 0; d < dimension; ++d) v[d] = static_cast<float>((i * 7 + d * 3) % 11) - 5.0f;
  return v;
}

// The texts cycle every six documents, and the metadata depends on i: for i = 0 it holds n=0,
// even=true, weight=0.0 and tag "alpha"; for i = 3 it holds n=3, weight=1.5 and tag "beta", with
// no "even".
Document document_for(int i) {
  static const char* const kTexts[] = {
      "red apples and green pears", "a fast web server",   "Grüße aus Köln",
      "ΣΊΣΥΦΟΣ rolls uphill",       "the database server", "日本語のテキスト 42"};
  Metadata metadata;
  metadata["n"] = int64_t{i};
  if (i % 2 == 0) metadata["even"] = true;
  if (i % 3 == 0) metadata["weight"] = 0.5 * i;
  metadata["tag"] = std::string(i % 2 == 0 ? "alpha" : "beta");
  return Document::create(kTexts[i % std::size(kTexts)], std::move(metadata));
}

// A collection with a few documents, one of them deleted (a tombstone).
CollectionHandle small_collection(const std::string& name, const HnswConfig& config,
                                  uint64_t dimension, int documents) {
  // Inserts that fail are skipped, so ids holds only the documents actually stored; the second one
  // is deleted only when more than two went in.
  auto handle = std::make_shared<LockedCollection>(Collection(name, dimension, config));
  std::vector<Uuid> ids;
  for (int i = 0; i < documents; ++i) {
    auto id = insert_document(*handle, document_for(i), embedding_for(i, dimension));
    if (id.ok()) ids.push_back(*id);
  }
  if (ids.size() > 2) (void)delete_document(*handle, ids[1]);
  return handle;
}

void snapshot_seeds(const fs::path& root, const fuzzing::ScratchDirectory& scratch,
                    const EncryptionKey& key) {
  // Three configurations share the same small graph settings; the raw one also stores raw vectors
  // under Euclidean distance, and the pq one splits vectors into 2 subspaces under dot product.
  HnswConfig plain_config;
  plain_config.m = 4;
  plain_config.m_max0 = 8;
  plain_config.ef_construction = 16;
  HnswConfig raw_config = plain_config;
  raw_config.store_raw_vectors = true;
  raw_config.distance_metric = DistanceMetric::Euclidean;
  HnswConfig pq_config = plain_config;
  pq_config.pq_subspaces = 2;
  pq_config.distance_metric = DistanceMetric::DotProduct;

  struct Sample {
    std::string name;
    CollectionHandle handle;
  };
  // The rebuild below reaches the pq sample by position, so it must stay fourth in this list.
  std::vector<Sample> samples = {
      {"empty", std::make_shared<LockedCollection>(Collection("empty", 3, plain_config))},
      {"cosine", small_collection("cosine", plain_config, 3, 6)},
      {"raw", small_collection("raw", raw_config, 2, 5)},
      {"pq", small_collection("pq", pq_config, 2, 4)},
  };
  (void)rebuild(*samples[3].handle,
                fuzzing::fuzz_executor());  // trains the codebook when the collection has one

  // Each sample's bare record seeds both the decoder target and the loader target, where it is
  // marked unframed; saved files add plain and sealed variants.
  for (const Sample& sample : samples) {
    const std::vector<uint8_t> record = encode_collection(sample.handle->data);
    write_seed(root, "fuzz_decode_collection", sample.name, record);
    write_seed(root, "fuzz_snapshot_load", sample.name + "-unframed", record);

    // The scratch directory is emptied before each save, so the file read back is the one just
    // written; a failed save writes no seed.
    scratch.clear();
    if (save_collection(*Env::posix(), sample.handle, scratch.path(), nullptr,
                        fuzzing::fuzz_executor())
            .ok()) {
      write_seed(root, "fuzz_snapshot_load", sample.name + "-plain",
                 read_file(scratch.path() / snapshot_file_name(sample.name)));
    }
    scratch.clear();
    // The pq sample gets no sealed seed.
    if (sample.name != "pq" && save_collection(*Env::posix(), sample.handle, scratch.path(), &key,
                                               fuzzing::fuzz_executor())
                                   .ok()) {
      write_seed(root, "fuzz_snapshot_load", sample.name + "-sealed",
                 read_file(scratch.path() / snapshot_file_name(sample.name)));
    }
  }
}

// Eight entries follow the first document through insert, update, batch rewrite and delete, then
// create and drop a second collection, so replaying them in order is valid.
std::vector<WalEntry> sample_entries() {
  HnswConfig config;
  config.m = 4;
  config.m_max0 = 8;
  config.ef_construction = 16;
  std::vector<WalEntry> entries;
  entries.push_back(CreateCollectionEntry{"docs", 3, config});
  Document first = document_for(0);
  const Uuid first_id = first.id;
  entries.push_back(InsertDocumentEntry{"docs", first, embedding_for(0, 3)});
  BatchInsertEntry batch{"docs", {}};
  for (int i = 1; i < 4; ++i) batch.documents.emplace_back(document_for(i), embedding_for(i, 3));
  entries.push_back(batch);
  entries.push_back(UpdateDocumentEntry{"docs", first_id, Document{first_id, "updated text", {}},
                                        embedding_for(9, 3)});
  entries.push_back(BatchWriteEntry{
      "docs", {first_id}, {{Document{first_id, "rewritten", {}}, embedding_for(8, 3)}}});
  entries.push_back(DeleteDocumentEntry{"docs", first_id});
  entries.push_back(CreateCollectionEntry{"gone", 2, HnswConfig{}});
  entries.push_back(DeleteCollectionEntry{"gone"});
  return entries;
}

void wal_seeds(const fs::path& root, const fuzzing::ScratchDirectory& scratch,
               const std::shared_ptr<const EncryptionKey>& key) {
  const std::vector<WalEntry> entries = sample_entries();
  static const char* const kKinds[] = {"create", "insert",  "batch", "update",
                                       "delete", "create2", "drop"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    write_seed(root, "fuzz_decode_wal_entry", kKinds[i], encode_wal_entry(entries[i]));
  }
  std::vector<ScoredDocument> results;
  // The scores come out as 1.0, 0.75 and 0.5.
  for (int i = 0; i < 3; ++i) {
    results.push_back({std::make_shared<const Document>(document_for(i)), 1.0f - 0.25f * i});
  }
  write_seed(root, "fuzz_decode_scored_documents", "results", encode_scored_documents(results));

  // Whole logs: plain, sealed, and plain then sealed records in one file.
  auto write_log = [&](const std::string& name, bool plain_part, bool sealed_part) {
    // The inner block ends the plain log before a sealed log opens the same directory, so "mixed"
    // holds every plain record and then the sealed ones after them.
    scratch.clear();
    {
      auto plain = SyncWriteAheadLog::open(*Env::posix(), scratch.path(), nullptr);
      if (!plain.ok()) return;
      if (plain_part) {
        for (const WalEntry& entry : entries) (void)(*plain)->append(entry);
      }
    }
    if (sealed_part) {
      // The sealed part holds only the first three entries: create, insert and batch.
      auto sealed = SyncWriteAheadLog::open(*Env::posix(), scratch.path(), key);
      if (!sealed.ok()) return;
      for (std::size_t i = 0; i < 3; ++i) (void)(*sealed)->append(entries[i]);
    }
    // When a log cannot be opened, the lambda returns early and no seed of that name is written.
    write_seed(root, "fuzz_wal_read", name, read_file(scratch.path() / kWalFileName));
  };
  write_log("plain", true, false);
  write_log("sealed", false, true);
  write_log("mixed", true, true);
}

void text_seeds(const fs::path& root, const EncryptionKey& key) {
  // The same kind of identifier in four textual spellings: bare hex, hyphenated, braced and URN.
  write_seed(root, "fuzz_uuid", "simple", "0123456789abcdef0123456789ABCDEF");
  write_seed(root, "fuzz_uuid", "hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  write_seed(root, "fuzz_uuid", "braced", "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  write_seed(root, "fuzz_uuid", "urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8");

  // Crypto seeds start with a selector byte, 0 for key text; the spaced variant puts extra bytes
  // before the hex and a tab and newline after it.
  write_seed(root, "fuzz_crypto", "key", std::string(1, '\0') + std::string(fuzzing::kFuzzKeyHex));
  write_seed(root, "fuzz_crypto", "key-spaced",
             std::string(1, '\0') + "\xe2\x80\x83 " + std::string(fuzzing::kFuzzKeyHex) + "\t\n");
  static const uint8_t kPlain[] = {'a', ' ', 's', 'e', 'c', 'r', 'e', 't'};
  // Selector byte 1 followed by the plaintext encrypted under the fixed key.
  std::vector<uint8_t> sealed = {1};
  const std::vector<uint8_t> body = key.encrypt(kPlain);
  sealed.insert(sealed.end(), body.begin(), body.end());
  write_seed(root, "fuzz_crypto", "sealed", sealed);

  // Tokenizer seeds span ASCII, accented Latin, Greek, several other scripts with digits and
  // symbols, and bytes written as they stand.
  write_seed(root, "fuzz_tokenizer", "ascii",
             "The quick brown fox jumps over the lazy dog 42 times");
  write_seed(root, "fuzz_tokenizer", "latin", "Straße, ÉCOLE; naïve café — İstanbul");
  write_seed(root, "fuzz_tokenizer", "greek", "ΣΊΣΥΦΟΣ ὈΔΥΣΣΕΎΣ");
  write_seed(root, "fuzz_tokenizer", "cjk", "日本語のテキスト、한국어 텍스트 ٣٤٥ Ⅻ ½");
  write_seed(root, "fuzz_tokenizer", "ill-formed", "ab\xff\xfe cd\xed\xa0\x80 ef\xc3");
}

}  // namespace

// Exits with 2 unless exactly one corpus root is given. A single scratch directory serves both the
// snapshot and the log seeds and is removed at exit. The key is the one the targets load, so
// sealed seeds open there.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-root>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fuzzing::ScratchDirectory scratch;
  const auto key = fuzzing::fuzz_key();
  snapshot_seeds(root, scratch, *key);
  wal_seeds(root, scratch, key);
  text_seeds(root, *key);
  return 0;
}
