/*
 * Implements the registry. Each public method takes the registry lock, exclusive to change and
 * shared to read, and calls the matching *_locked helper; a caller holding the lock itself calls
 * those helpers directly. Entries are held through shared pointers and lookups hand out the
 * collection's shared handle, so a caller keeps using a collection after it is erased from the
 * map.
 */
#include "core/db/database.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tessarine {

Status collection_not_found(std::string_view name) {
  return Status::NotFound("collection '" + std::string(name) + "' not found");
}

Status Database::create_collection(std::string name, uint64_t dimension,
                                   std::optional<HnswConfig> config) {
  std::unique_lock guard(lock_);
  return create_locked(std::move(name), dimension, config.value_or(HnswConfig{}));
}

bool Database::delete_collection(std::string_view name) {
  CollectionHandle removed;  // released after the lock, outside the critical section
  std::unique_lock guard(lock_);
  removed = erase_locked(name);
  return removed != nullptr;
}

CollectionHandle Database::get_collection(std::string_view name) const {
  std::shared_lock guard(lock_);
  return find_locked(name);
}

std::vector<std::string> Database::list_collections() const {
  std::shared_lock guard(lock_);
  std::vector<std::string> names;
  names.reserve(collections_.size());
  for (const auto& [name, entry] : collections_) names.push_back(name);
  return names;
}

Status Database::insert_or_replace(std::string name, CollectionHandle handle) {
  CollectionHandle previous;
  std::unique_lock guard(lock_);
  // A linear scan over every entry. The same handle already under `name` itself passes, so
  // registering a collection again under its own name succeeds.
  for (const auto& [other_name, other] : collections_) {
    if (other->collection == handle && other_name != name) {
      return Status::InvalidArgument("collection is already registered as '" + other_name + "'");
    }
  }
  // `previous` is declared before the guard, so the old handle it keeps alive is released only
  // after the lock is freed.
  previous = find_locked(name);
  replace_locked(std::move(name), std::move(handle));
  return Status::Ok();
}

void Database::replace_locked(std::string name, CollectionHandle handle) {
  // insert_or_assign always stores a freshly made entry, so a replaced name gets a new write_mutex
  // and pipeline rather than the old entry's.
  collections_.insert_or_assign(std::move(name),
                                std::make_shared<CollectionEntry>(std::move(handle)));
}

std::size_t Database::size() const {
  std::shared_lock guard(lock_);
  return collections_.size();
}

CollectionHandle Database::find_locked(std::string_view name) const {
  auto it = collections_.find(as_key(name));
  return it == collections_.end() ? nullptr : it->second->collection;
}

EntryHandle Database::find_entry_locked(std::string_view name) const {
  auto it = collections_.find(as_key(name));
  return it == collections_.end() ? nullptr : it->second;
}

Status Database::create_locked(std::string name, uint64_t dimension, const HnswConfig& config) {
  // The name is checked before the Collection is built, so a taken name costs no construction and
  // leaves the existing entry as it is.
  if (collections_.contains(name)) {
    return Status::AlreadyExists("Collection '" + name + "' already exists");
  }
  auto handle = std::make_shared<LockedCollection>(Collection(name, dimension, config));
  collections_.emplace(std::move(name), std::make_shared<CollectionEntry>(std::move(handle)));
  return Status::Ok();
}

CollectionHandle Database::erase_locked(std::string_view name) {
  auto it = collections_.find(as_key(name));
  if (it == collections_.end()) return nullptr;
  CollectionHandle removed = it->second->collection;
  collections_.erase(it);
  return removed;
}

}  // namespace tessarine
