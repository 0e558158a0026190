/*
 * Carries each write to a collection through planning, logging and applying. Collection creation
 * and deletion take the registry lock exclusively. Other writes take it shared and then the
 * collection entry's write_mutex. write() plans with the pipeline idle, appends to the log and
 * applies, all under write_mutex. write_new_documents serves inserts: it plans, takes a pipeline
 * ticket and queues the record under write_mutex, then waits for the log sync without it, so that
 * concurrent inserts can be synced and linked into the graph as one group. Every write holds the
 * checkpointer's lock shared and calls after_write once its locks are released.
 */
#include "core/db/write_path.h"

#include <mutex>
#include <shared_mutex>

#include "core/base/hash_map.h"
#include "core/collection/collection_ops.h"
#include "core/collection/filter_plan.h"

namespace tessarine {
namespace {

// Reports any log failure as an I/O error that keeps the underlying message.
Status log_failed(const Status& s) { return Status::Io("WAL write failed: " + s.message()); }

Status already_exists(const Uuid& id) {
  return Status::InvalidArgument("document '" + format_uuid(id) + "' already exists");
}

// The checks below read only the embedding length, fixed at creation, and
// the live documents' ids, under the collection's ids_mutex rather than its
// lock: a group of inserts holds the lock while it links into the graph, and
// the next insert's check need not wait for that. The write holds the
// entry's write_mutex and waits for changes in flight to the same ids, so
// what the checks read stays true until the change is applied.

Status check_new_document(const LockedCollection& collection, const Document& document,
                          std::span<const float> embedding) {
  if (Status s = check_embedding(collection.data, embedding); !s.ok()) return s;
  std::lock_guard ids(collection.ids_mutex);
  // Only live ids are in `documents`, so a deleted id may be inserted again.
  if (collection.data.documents.contains(document.id)) return already_exists(document.id);
  return Status::Ok();
}

// Every embedding fits, no id comes twice, and (unless `allow_live`) no id
// is live: a batch is checked whole before anything is logged. With
// `replaced`, collects the ids that are live.
Status check_batch(const LockedCollection& collection,
                   const std::vector<DocumentAndEmbedding>& documents, bool allow_live,
                   std::vector<Uuid>* replaced = nullptr) {
  // Held across the whole batch so every id is tested against one state of the collection.
  std::lock_guard ids(collection.ids_mutex);
  const Collection& c = collection.data;
  HashSet<Uuid> batch_ids;
  for (const auto& [document, embedding] : documents) {
    if (Status s = check_embedding(c, embedding); !s.ok()) return s;
    // A repeated id is rejected even when `allow_live` is set.
    if (!batch_ids.insert(document.id).second) {
      return Status::InvalidArgument("duplicate id '" + format_uuid(document.id) + "' in batch");
    }
    if (c.documents.contains(document.id)) {
      if (!allow_live) return already_exists(document.id);
      // Ids are collected in batch order.
      if (replaced != nullptr) replaced->push_back(document.id);
    }
  }
  return Status::Ok();
}

// Holds the checkpointer's lock shared when there is one.
std::shared_lock<RwLock> hold_off_checkpoints(Checkpointer* checkpointer) {
  // An empty lock that owns nothing, so callers need no separate branch.
  if (checkpointer == nullptr) return {};
  return std::shared_lock(checkpointer->lock());
}

}  // namespace

// `help_` is set only when the executor has more than one thread and there is no log. It then lets
// a pipeline waiter run executor work until its deadline or stop condition; otherwise it is empty.
WritePath::WritePath(Database& registry, Executor& executor, SyncWriteAheadLog* wal,
                     Checkpointer* checkpointer)
    : registry_(registry),
      executor_(executor),
      wal_(wal),
      checkpointer_(checkpointer),
      help_(executor.size() > 1 && wal == nullptr
                ? WritePipeline::Help([this](auto deadline, const std::function<bool()>& stop) {
                    return executor_.help_until(deadline, stop);
                  })
                : WritePipeline::Help()) {}

Status WritePath::log(const WalEntry& entry) {
  // Without a log, logging succeeds and changes live only in memory.
  if (wal_ == nullptr) return Status::Ok();
  if (Status s = wal_->append(entry); !s.ok()) return log_failed(s);
  return Status::Ok();
}

void WritePath::after_write() {
  // Callers invoke this only after their collection and registry locks are released.
  if (checkpointer_ != nullptr) checkpointer_->after_write();
}

Status WritePath::create_collection(std::string name, uint64_t dimension,
                                    const HnswConfig& config) {
  // Every write here takes the checkpoint lock before the registry lock, in that same order.
  auto checkpoint = hold_off_checkpoints(checkpointer_);
  // Exclusive, so no other write can find the collection mid-change, and the log record and its
  // application happen in the same order as the registry change.
  std::unique_lock registry(registry_.lock());
  WalEntry entry(CreateCollectionEntry{std::move(name), dimension, config});
  if (Status s = log(entry); !s.ok()) return s;
  return apply_collection_entry(registry_, std::move(entry));
}

Result<bool> WritePath::delete_collection(std::string name) {
  // Declared before the lock objects so it is destroyed after them, and the collection is released
  // without the locks held.
  CollectionHandle removed;  // released after the locks
  auto checkpoint = hold_off_checkpoints(checkpointer_);
  std::unique_lock registry(registry_.lock());
  removed = registry_.find_locked(name);
  WalEntry entry(DeleteCollectionEntry{std::move(name)});
  if (Status s = log(entry); !s.ok()) return s;
  bool existed = false;
  // `existed` tells whether a collection of that name was present. Deleting an absent one is still
  // logged and returns false.
  if (Status s = apply_collection_entry(registry_, std::move(entry), &existed); !s.ok()) return s;
  return existed;
}

template <typename Plan>
Result<AppliedChange> WritePath::write(const std::string& collection, Plan&& plan) {
  Result<AppliedChange> applied = AppliedChange{};
  {
    auto checkpoint = hold_off_checkpoints(checkpointer_);
    std::shared_lock registry(registry_.lock());
    // Shared: collections cannot be created or deleted meanwhile, but writes to other collections
    // proceed.
    EntryHandle entry = registry_.find_entry_locked(collection);
    if (entry == nullptr) return collection_not_found(collection);
    std::lock_guard writer(entry->write_mutex);
    // The plan reads the collection as every earlier change left it.
    entry->pipeline.wait_until_idle();
    LockedCollection& target = *entry->collection;
    Result<std::optional<WalEntry>> planned = plan(target);
    if (!planned.ok()) return planned.status();
    // A plan with no entry means there is nothing to do: nothing is logged and an empty
    // AppliedChange is returned.
    if (!planned->has_value()) return AppliedChange{};
    // Logging and applying both happen under write_mutex, so changes to one collection are applied
    // in their log order.
    if (Status s = log(**planned); !s.ok()) return s;
    applied = apply_checked_entry(target, std::move(**planned), executor_);
  }
  // Runs after the block, once every lock it took is released.
  after_write();
  return applied;
}

template <typename Plan>
Result<AppliedChange> WritePath::write_new_documents(const std::string& collection,
                                                     std::span<const Uuid> ids, Plan&& plan) {
  Result<AppliedChange> applied = AppliedChange{};
  {
    auto checkpoint = hold_off_checkpoints(checkpointer_);
    std::shared_lock registry(registry_.lock());
    EntryHandle target = registry_.find_entry_locked(collection);
    if (target == nullptr) return collection_not_found(collection);
    WritePipeline& pipeline = target->pipeline;
    SyncWriteAheadLog::Pending pending;
    std::optional<WalEntry> entry;
    // Optional because a ticket exists only after planning succeeds.
    std::optional<PipelineTicket> ticket;  // finished in its turn on every way out
    {
      std::lock_guard writer(target->write_mutex);
      // A change in flight to one of these documents is applied first, so
      // that the plan sees it.
      if (pipeline.touches_pending(ids)) pipeline.wait_until_idle();
      Result<std::optional<WalEntry>> planned = plan(*target->collection);
      if (!planned.ok()) return planned.status();
      if (!planned->has_value()) return AppliedChange{};
      entry = std::move(**planned);
      // The ticket first: once the record is queued, nothing may fail before
      // wait() is called.
      ticket.emplace(pipeline, ids);
      if (wal_ != nullptr) {
        if (Status s = wal_->queue(*entry, pending); !s.ok()) return log_failed(s);
      }
    }
    // Without write_mutex, so that later changes to this collection can take
    // their places in the log, share this record's sync and be linked into
    // the graph together with it.
    const Status logged = wal_ != nullptr ? wal_->wait(pending) : Status::Ok();
    // The slot then carries no entry, so the group skips it, but the ticket still takes its turn.
    if (!logged.ok()) entry.reset();  // never applied
    LockedCollection& into = *target->collection;
    // The callback applies a whole group of slots at once and writes each slot's own result back.
    Status done = ticket->apply(
        std::move(entry),
        [&](std::span<PipelineSlot* const> group) {
          std::vector<WalEntry> entries;
          std::vector<PipelineSlot*> applying;
          for (PipelineSlot* slot : group) {
            if (!slot->entry.has_value()) continue;  // its append failed
            entries.push_back(std::move(*slot->entry));
            applying.push_back(slot);
          }
          // `outcomes[i]` belongs to `applying[i]`, since both were filled in the same order.
          auto outcomes = apply_checked_inserts(into, std::move(entries), executor_);
          for (std::size_t i = 0; i < applying.size(); ++i) {
            applying[i]->result = outcomes[i].status();
          }
        },
        /*wait_for_overlap=*/wal_ == nullptr, help_);
    // A failed append takes precedence over the apply status.
    if (!logged.ok()) {
      applied = log_failed(logged);
    } else if (!done.ok()) {
      applied = done;
    }
  }
  after_write();
  return applied;
}

Result<Uuid> WritePath::insert(const std::string& collection, Document document,
                               std::vector<float> embedding) {
  const Uuid id = document.id;
  // A span of the one id marks what this insert touches in the pipeline.
  auto applied =
      write_new_documents(collection, std::span(&id, 1),
                          [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
                            if (Status s = check_new_document(c, document, embedding); !s.ok())
                              return s;
                            return std::optional<WalEntry>(InsertDocumentEntry{
                                collection, std::move(document), std::move(embedding)});
                          });
  if (!applied.ok()) return applied.status();
  return id;
}

Result<std::vector<Uuid>> WritePath::batch_insert(const std::string& collection,
                                                  std::vector<DocumentAndEmbedding> documents) {
  // Ids are gathered before the documents are moved into the entry and are returned in input
  // order.
  std::vector<Uuid> ids;
  ids.reserve(documents.size());
  for (const auto& [document, embedding] : documents) ids.push_back(document.id);
  auto applied = write_new_documents(
      collection, ids, [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
        if (Status s = check_batch(c, documents, /*allow_live=*/false); !s.ok()) return s;
        return std::optional<WalEntry>(BatchInsertEntry{collection, std::move(documents)});
      });
  if (!applied.ok()) return applied.status();
  return ids;
}

// Does not test whether the id exists: a delete record is always logged, and the answer comes from
// the applied count.
Result<bool> WritePath::delete_document(const std::string& collection, const Uuid& id) {
  auto applied = write(collection, [&](const LockedCollection&) -> Result<std::optional<WalEntry>> {
    return std::optional<WalEntry>(DeleteDocumentEntry{collection, id});
  });
  if (!applied.ok()) return applied.status();
  return applied->deleted > 0;
}

// Goes through write(), not the insert pipeline, because it may replace a live document. Under the
// shared lock it logs an update when the id is live and an insert otherwise.
Result<Uuid> WritePath::upsert(const std::string& collection, Document document,
                               std::vector<float> embedding) {
  const Uuid id = document.id;
  auto applied =
      write(collection, [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
        std::shared_lock guard(c.lock);
        if (Status s = check_embedding(c.data, embedding); !s.ok()) return s;
        if (c.data.documents.contains(id)) {
          return std::optional<WalEntry>(
              UpdateDocumentEntry{collection, id, std::move(document), std::move(embedding)});
        }
        return std::optional<WalEntry>(
            InsertDocumentEntry{collection, std::move(document), std::move(embedding)});
      });
  if (!applied.ok()) return applied.status();
  return id;
}

Result<std::vector<Uuid>> WritePath::batch_upsert(const std::string& collection,
                                                  std::vector<DocumentAndEmbedding> documents) {
  std::vector<Uuid> ids;
  ids.reserve(documents.size());
  for (const auto& [document, embedding] : documents) ids.push_back(document.id);
  auto applied =
      write(collection, [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
        // Example: a batch {a, b} where only a is live gives replaced {a} and a BatchWriteEntry.
        // With nothing live it becomes a plain batch insert.
        std::vector<Uuid> replaced;
        if (Status s = check_batch(c, documents, /*allow_live=*/true, &replaced); !s.ok()) return s;
        if (replaced.empty()) {
          return std::optional<WalEntry>(BatchInsertEntry{collection, std::move(documents)});
        }
        return std::optional<WalEntry>(
            BatchWriteEntry{collection, std::move(replaced), std::move(documents)});
      });
  if (!applied.ok()) return applied.status();
  return ids;
}

// Returns false without logging for an absent id. A found id returns true even when the patch
// changes nothing.
Result<bool> WritePath::update(const std::string& collection, const Uuid& id, DocumentPatch patch) {
  bool found = false;
  auto applied =
      write(collection, [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
        std::shared_lock guard(c.lock);
        auto stored = c.data.documents.find(id);
        if (stored == c.data.documents.end()) return std::optional<WalEntry>();
        found = true;
        if (patch.embedding) {
          if (Status s = check_embedding(c.data, *patch.embedding); !s.ok()) return s;
        }
        // An empty patch logs nothing, yet `found` stays true.
        if (!patch.text && !patch.embedding && !patch.metadata) return std::optional<WalEntry>();
        const Document& old = *stored->second;
        // Fields the patch leaves out are copied from the stored document.
        Document next{id, patch.text ? std::move(*patch.text) : old.text,
                      patch.metadata ? std::move(*patch.metadata) : old.metadata};
        std::vector<float> embedding =
            patch.embedding ? std::move(*patch.embedding)
                            : c.data.hnsw.node_vector(c.data.uuid_to_internal.at(id));
        return std::optional<WalEntry>(
            UpdateDocumentEntry{collection, id, std::move(next), std::move(embedding)});
      });
  if (!applied.ok()) return applied.status();
  return found;
}

// Deletes the union of the listed ids that are live and the documents the filter admits. Listed
// ids come first, in their given order, followed by filter matches in insertion order, without
// duplicates. Returns the count the apply reports.
Result<uint64_t> WritePath::delete_many(const std::string& collection, const std::vector<Uuid>& ids,
                                        const std::optional<Filter>& filter) {
  auto applied =
      write(collection, [&](const LockedCollection& c) -> Result<std::optional<WalEntry>> {
        std::vector<Uuid> doomed;
        HashSet<Uuid> seen;
        std::shared_lock guard(c.lock);
        for (const Uuid& id : ids) {
          // Absent ids are skipped, and `seen` drops repeats.
          if (c.data.documents.contains(id) && seen.insert(id).second) doomed.push_back(id);
        }
        if (filter) {
          // The metadata index finds the matching documents (in insertion
          // order, as a scan would) without testing every document.
          for (uint32_t internal : admit(c.data, *filter).ids) {
            const Uuid& id = c.data.internal_to_uuid[internal];
            if (seen.insert(id).second) doomed.push_back(id);
          }
        }
        if (doomed.empty()) return std::optional<WalEntry>();
        // A single id is logged as a plain delete; more go into one BatchWriteEntry with no
        // documents.
        if (doomed.size() == 1)
          return std::optional<WalEntry>(DeleteDocumentEntry{collection, doomed[0]});
        return std::optional<WalEntry>(BatchWriteEntry{collection, std::move(doomed), {}});
      });
  if (!applied.ok()) return applied.status();
  return applied->deleted;
}

}  // namespace tessarine
