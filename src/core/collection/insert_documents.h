// Inserting a checked batch of documents into a collection.
#pragma once

#include <utility>
#include <vector>

#include "core/base/executor.h"
#include "core/base/status.h"
#include "core/collection/collection.h"
#include "core/collection/document.h"

namespace tessarine {

// Inserts the batch in order (internal ids follow it) under the collection's
// exclusive lock; the vectors are quantized on `executor` before the lock is
// taken. The caller has checked every item: each embedding passes
// check_embedding and no id is live or comes twice. Fails (changing
// nothing) only when the collection has no internal ids left for the batch.
Status insert_documents(LockedCollection& collection,
                        std::vector<std::pair<Document, std::vector<float>>> batch,
                        Executor& executor);

}  // namespace tessarine
