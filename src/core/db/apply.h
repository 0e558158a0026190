// Applying a logged change. Live writes apply their entry once it is durable
// in the log, trusting the checks they made before logging it; opening a data
// directory applies every entry the log holds, checking each item first. Both
// make a change through the same collection operations, so a reopen rebuilds
// exactly the state that the live writes made.
//
// At replay an entry whose change is already there changes nothing: an
// insert of a live id, a delete of an absent id or collection, a create of an
// existing collection. So replaying a log on top of snapshots that already
// hold some of its changes is harmless.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/executor.h"
#include "core/base/status.h"
#include "core/collection/collection.h"
#include "core/collection/document.h"
#include "core/db/database.h"
#include "core/format/wal_entry.h"

namespace tessarine {

// What a document entry did.
struct AppliedChange {
  std::vector<Uuid> inserted;  // ids inserted, in entry order
  uint64_t deleted = 0;        // live documents removed
};

// Applies a CreateCollection or DeleteCollection entry. The caller holds the
// registry's lock exclusively. A create of a taken name fails with
// "Collection '{}' already exists" and changes nothing; a delete reports in
// `existed` whether the collection was there.
Status apply_collection_entry(Database& registry, WalEntry&& entry, bool* existed = nullptr);

// Applies an entry that changes documents of `collection` (insert, batch,
// delete, update, batch write) and that was checked against the collection
// as every earlier change left it: each embedding fits, and no id it inserts
// is live (but for one it deletes first) or comes twice. Nothing is checked
// again; the documents it inserts go in as one batch on `executor`. Takes
// the collection's lock itself. Fails only when the collection is full.
Result<AppliedChange> apply_checked_entry(LockedCollection& collection, WalEntry&& entry,
                                          Executor& executor);

// Applies checked entries that only insert documents (InsertDocument,
// BatchInsert) and follow each other in the collection's log, as one batch
// on `executor`, and returns each entry's outcome in order. When the
// collection cannot take them all at once, each is applied alone.
std::vector<Result<AppliedChange>> apply_checked_inserts(LockedCollection& collection,
                                                         std::vector<WalEntry> entries,
                                                         Executor& executor);

// Applies any entry at open: collection entries to the registry, document
// entries to the named collection when it exists, skipping every item that
// cannot be applied (its id is live or came earlier in the entry, its
// embedding does not fit). The caller holds the registry's lock exclusively.
// Never fails: skipped entries change nothing.
void apply_entry(Database& registry, WalEntry&& entry, Executor& executor);

// The collection a document entry changes; nullptr for collection entries.
const std::string* entry_collection(const WalEntry& entry);

}  // namespace tessarine
