// The decoder of search results packed for another process. Decoded results
// re-encode to the same bytes, minus anything after the record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/fatal.h"
#include "core/format/codec.h"

using namespace tessarine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Result<std::vector<ScoredDocument>> decoded = decode_scored_documents({data, size});
  if (!decoded.ok()) return 0;
  const std::vector<uint8_t> encoded = encode_scored_documents(*decoded);
  Result<std::vector<ScoredDocument>> again = decode_scored_documents(encoded);
  if (!again.ok()) fatal("re-encoded results do not decode: " + again.status().message());
  if (again->size() != decoded->size()) fatal("re-encoding changed the number of results");
  if (encode_scored_documents(*again) != encoded) fatal("re-encoding is not stable");
  return 0;
}
