/*
 * Quantizes each embedding of the batch in parallel with no lock held, then takes the collection's
 * exclusive lock, checks that enough internal ids remain and inserts the documents one by one in
 * batch order.
 */
#include "core/collection/insert_documents.h"

#include <limits>
#include <mutex>

#include "core/collection/collection_ops.h"
#include "core/quantization/scalar.h"

namespace tessarine {

Status insert_documents(LockedCollection& locked,
                        std::vector<std::pair<Document, std::vector<float>>> batch,
                        Executor& executor) {
  std::vector<QuantizedVector> quantized(batch.size());
  executor.parallel_for(batch.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      quantized[i] = QuantizedVector::quantize(batch[i].second);
    }
  });
  std::unique_lock guard(locked.lock);
  Collection& c = locked.data;
  // Written as a subtraction so that batch size plus current id count cannot overflow; nothing has
  // been inserted when this fails.
  if (batch.size() > std::numeric_limits<uint32_t>::max() - c.internal_to_uuid.size()) {
    return Status::InvalidArgument("collection '" + c.name + "' is full (2^32 - 1 internal ids)");
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    insert_checked_locked(c, std::move(batch[i].first), batch[i].second, std::move(quantized[i]));
  }
  return Status::Ok();
}

}  // namespace tessarine
