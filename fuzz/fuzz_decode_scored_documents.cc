// The decoder of search results packed for another process. Decoded results
// re-encode to a record of the same size that decodes to the same results
// (metadata is a hash map, so its entries may come out in another order).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/base/fatal.h"
#include "core/format/codec.h"

using namespace tessarine;

namespace {

// Equal entries, with floats compared by their bits (a NaN equals itself).
bool same_metadata(const Metadata& a, const Metadata& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto other = b.find(key);
    if (other == b.end() || other->second.index() != value.index()) return false;
    if (const double* x = std::get_if<double>(&value)) {
      if (std::bit_cast<uint64_t>(*x) != std::bit_cast<uint64_t>(std::get<double>(other->second))) {
        return false;
      }
    } else if (other->second != value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Result<std::vector<ScoredDocument>> decoded = decode_scored_documents({data, size});
  if (!decoded.ok()) return 0;
  const std::vector<uint8_t> encoded = encode_scored_documents(*decoded);
  Result<std::vector<ScoredDocument>> again = decode_scored_documents(encoded);
  if (!again.ok()) fatal("re-encoded results do not decode: " + again.status().message());
  if (again->size() != decoded->size()) fatal("re-encoding changed the number of results");
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    const ScoredDocument& a = (*decoded)[i];
    const ScoredDocument& b = (*again)[i];
    if (a.document->id != b.document->id || a.document->text != b.document->text ||
        !same_metadata(a.document->metadata, b.document->metadata) ||
        std::bit_cast<uint32_t>(a.score) != std::bit_cast<uint32_t>(b.score)) {
      fatal("re-encoding changed a result");
    }
  }
  if (encode_scored_documents(*again).size() != encoded.size()) {
    fatal("re-encoding changed the record's size");
  }
  return 0;
}
