// The database under injected file-system faults and simulated power loss:
// a failing call reports a clear error and changes nothing, and reopening
// the directory after a crash shows exactly the acknowledged state.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db/engine.h"
#include "db_test_util.h"
#include "io/fault_injection_env.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing::Contents;
using testing::contents_of;
using testing::FaultInjectionEnv;
using testing::FileOp;
using testing::ScopedTempDir;

std::vector<float> vec(int i) { return {static_cast<float>(i % 5), 1.0f, 0.5f, -1.0f}; }

Uuid id_of(int i) {
  Uuid id{};
  id.bytes[14] = static_cast<uint8_t>(i >> 8);
  id.bytes[15] = static_cast<uint8_t>(i);
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  return id;
}

Document doc(int i) {
  return Document{id_of(i), "doc " + std::to_string(i), testing::metadata_of(i)};
}

// `count` documents from `first` on, enough for the executor to link them
// on several threads.
std::vector<DocumentAndEmbedding> batch_of(int first, int count) {
  std::vector<DocumentAndEmbedding> batch;
  for (int i = first; i < first + count; ++i) batch.emplace_back(doc(i), vec(i));
  return batch;
}

// Batches are linked on an executor of several threads.
std::unique_ptr<Engine> open_with(Env& env, const std::string& dir, CheckpointPolicy policy = {}) {
  auto opened = Engine::open(dir, nullptr, env, policy, /*threads=*/3);
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

Contents reopened_contents(const std::string& dir) {
  auto engine = open_with(*Env::posix(), dir);
  return engine ? contents_of(*engine) : Contents{};
}

bool has_temporary_files(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

using Write = std::function<Status(Engine&)>;

struct NamedWrite {
  const char* name;
  Write write;
};

std::vector<NamedWrite> logged_writes() {
  return {
      {"create_collection", [](Engine& db) { return db.create_collection("b", 4, HnswConfig{}); }},
      {"delete_collection", [](Engine& db) { return db.delete_collection("a").status(); }},
      {"insert", [](Engine& db) { return db.insert("a", doc(50), vec(50)).status(); }},
      {"batch_insert",
       [](Engine& db) {
         return db.batch_insert("a", {{doc(60), vec(60)}, {doc(61), vec(61)}}).status();
       }},
      {"delete_document", [](Engine& db) { return db.delete_document("a", id_of(1)).status(); }},
      {"batch_insert linked in parallel",
       [](Engine& db) { return db.batch_insert("a", batch_of(100, 300)).status(); }},
      {"batch_upsert linked in parallel",
       [](Engine& db) {
         auto batch = batch_of(100, 300);
         batch.emplace_back(doc(1), vec(7));  // replaces a live document
         return db.batch_upsert("a", std::move(batch)).status();
       }},
  };
}

struct Fault {
  const char* name;
  std::function<void(FaultInjectionEnv&)> arm;
};

// Every logged write under every log fault: the call fails with "WAL write
// failed", memory is unchanged, the next write succeeds, and after a power
// loss the directory reopens to exactly what was acknowledged.
TEST(EngineFaultTest, FailedLogAppendsChangeNothing) {
  const std::vector<Fault> faults = {
      {"write", [](FaultInjectionEnv& env) { env.fail(FileOp::kWrite, 1, "wal.bin"); }},
      {"sync", [](FaultInjectionEnv& env) { env.fail(FileOp::kSync, 1, "wal.bin"); }},
      {"full disk", [](FaultInjectionEnv& env) { env.limit_space(10); }},
  };
  for (const Fault& fault : faults) {
    for (const NamedWrite& write : logged_writes()) {
      SCOPED_TRACE(std::string(fault.name) + " during " + write.name);
      ScopedTempDir dir;
      FaultInjectionEnv env;
      Contents acknowledged;
      {
        auto db = open_with(env, dir.data_dir());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
        ASSERT_TRUE(db->batch_insert("a", {{doc(1), vec(1)}, {doc(2), vec(2)}}).ok());
        const Contents before = contents_of(*db);
        fault.arm(env);
        Status failed = write.write(*db);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.code(), ErrorCode::kIo);
        EXPECT_EQ(failed.message().rfind("WAL write failed: ", 0), 0u) << failed.message();
        EXPECT_EQ(contents_of(*db), before);
        env.clear_faults();
        ASSERT_TRUE(db->insert("a", doc(3), vec(3)).ok());  // the log is usable again
        acknowledged = contents_of(*db);
      }
      ASSERT_TRUE(env.drop_unsynced().ok());
      EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
    }
  }
}

// Checkpoints under snapshot and log faults: compact fails with a clear
// error, leaves no temporary file, and nothing acknowledged is lost.
TEST(EngineFaultTest, FailedCheckpointsLoseNothing) {
  const std::vector<std::pair<Fault, const char*>> faults = {
      {{"snapshot write", [](FaultInjectionEnv& env) { env.fail(FileOp::kWrite, 1, ".tmp"); }},
       "save 'a' failed: "},
      {{"snapshot sync", [](FaultInjectionEnv& env) { env.fail(FileOp::kSync, 1, ".tmp"); }},
       "save 'a' failed: "},
      {{"rename", [](FaultInjectionEnv& env) { env.fail(FileOp::kRename, 1, ".tsr"); }},
       "save 'a' failed: "},
      {{"directory sync", [](FaultInjectionEnv& env) { env.fail(FileOp::kSyncDir, 1); }},
       "save 'a' failed: "},
      {{"full disk", [](FaultInjectionEnv& env) { env.limit_space(100); }}, "save 'a' failed: "},
      {{"log truncation",
        [](FaultInjectionEnv& env) { env.fail(FileOp::kTruncate, 1, "wal.bin"); }},
       "WAL truncate failed: "},
  };
  for (const auto& [fault, prefix] : faults) {
    SCOPED_TRACE(fault.name);
    ScopedTempDir dir;
    FaultInjectionEnv env;
    Contents acknowledged;
    {
      auto db = open_with(env, dir.data_dir());
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->insert("a", doc(i), vec(i)).ok());
      ASSERT_TRUE(db->compact().ok());  // an older snapshot to keep
      ASSERT_TRUE(db->delete_document("a", id_of(4)).ok());
      ASSERT_TRUE(db->insert("a", doc(30), vec(30)).ok());
      acknowledged = contents_of(*db);
      fault.arm(env);
      Status failed = db->compact();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.message().rfind(prefix, 0), 0u) << failed.message();
      EXPECT_EQ(contents_of(*db), acknowledged);
      EXPECT_FALSE(has_temporary_files(dir.data_dir()));
    }
    ASSERT_TRUE(env.drop_unsynced().ok());
    EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
  }
}

// Opening a directory whose files cannot be read reports which step failed
// and destroys nothing: the directory opens normally afterwards.
TEST(EngineFaultTest, FailedOpensReportTheStepAndKeepTheData) {
  const std::vector<std::pair<Fault, const char*>> faults = {
      {{"listing", [](FaultInjectionEnv& env) { env.fail(FileOp::kRead, 1); }},
       "failed to load snapshots from '"},
      {{"lock file", [](FaultInjectionEnv& env) { env.fail(FileOp::kOpen, 1, "LOCK"); }}, "open "},
      {{"log open", [](FaultInjectionEnv& env) { env.fail(FileOp::kOpen, 1, "wal.bin"); }},
       "failed to open WAL: "},
      {{"log read", [](FaultInjectionEnv& env) { env.fail(FileOp::kRead, 1, "wal.bin"); }},
       "WAL replay failed: "},
  };
  for (const auto& [fault, prefix] : faults) {
    SCOPED_TRACE(fault.name);
    ScopedTempDir dir;
    Contents acknowledged;
    {
      auto db = open_with(*Env::posix(), dir.data_dir());
      ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
      ASSERT_TRUE(db->insert("a", doc(1), vec(1)).ok());
      ASSERT_TRUE(db->compact().ok());
      ASSERT_TRUE(db->insert("a", doc(2), vec(2)).ok());
      acknowledged = contents_of(*db);
    }
    FaultInjectionEnv env;
    fault.arm(env);
    auto failed = Engine::open(dir.data_dir(), nullptr, env);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.status().message().find(prefix), std::string::npos)
        << failed.status().message();
    EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
  }
}

TEST(EngineFaultTest, FailedRemovalOfAStaleSnapshotKeepsTheLog) {
  ScopedTempDir dir;
  FaultInjectionEnv env;
  Contents acknowledged;
  {
    auto db = open_with(env, dir.data_dir());
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->create_collection("b", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->insert("b", doc(1), vec(1)).ok());
    ASSERT_TRUE(db->compact().ok());
    ASSERT_TRUE(*db->delete_collection("b"));
    acknowledged = contents_of(*db);
    env.fail(FileOp::kRemove, 1, "b.tsr");
    Status failed = db->compact();
    EXPECT_EQ(failed.message().rfind("compact failed: ", 0), 0u) << failed.message();
  }
  ASSERT_TRUE(env.drop_unsynced().ok());
  // The log still holds the delete, so "b" does not come back.
  EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
}

// An automatic checkpoint that fails leaves the write it followed
// acknowledged and the log whole; the next one succeeds.
TEST(EngineFaultTest, FailedAutomaticCheckpointKeepsTheWrite) {
  ScopedTempDir dir;
  FaultInjectionEnv env;
  Contents acknowledged;
  {
    // On the writer's thread, so that the fault fires at a known write.
    auto db = open_with(env, dir.data_dir(), CheckpointPolicy{0.1, 1024, /*in_background=*/false});
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    env.fail(FileOp::kSync, 1, ".tmp");
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(db->insert("a", doc(i), vec(i)).ok());
    EXPECT_EQ(env.faults_fired(), 1);
    EXPECT_TRUE(fs::exists(fs::path(dir.data_dir()) / "a.tsr"));  // a later one went through
    EXPECT_FALSE(has_temporary_files(dir.data_dir()));
    acknowledged = contents_of(*db);
  }
  ASSERT_TRUE(env.drop_unsynced().ok());
  EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
}

// A seeded mixed workload (writes, checkpoints, rebuilds) cut by a power
// loss after random prefixes: every acknowledged change is there afterwards,
// and nothing else.
TEST(EngineFaultTest, PowerLossAfterRandomPrefixesKeepsEveryAcknowledgedWrite) {
  std::mt19937 rng(20261210);
  const auto workload_step = [](Engine& db, std::mt19937& r, int step) -> Status {
    const int id = static_cast<int>(r() % 40);
    const char* collection = r() % 4 == 0 ? "b" : "a";
    switch (r() % 12) {
      case 0:
        return db.create_collection(collection, 4, HnswConfig{});
      case 1:
        return r() % 3 == 0 ? db.delete_collection(collection).status() : Status::Ok();
      case 2:
        return db.compact();
      case 3:
        return db.save("a", std::nullopt, nullptr);
      case 4:
        return db.delete_document(collection, id_of(id)).status();
      case 5:
        return db.rebuild(collection).status();
      case 6: {
        // A batch large enough to be linked on several threads; one of its
        // ids may be live, which refuses all of it.
        auto batch = batch_of(1000 + 100 * step, 60);
        batch.emplace_back(doc(id), vec(id));
        return db.batch_insert(collection, std::move(batch)).status();
      }
      case 7:
        return db.batch_upsert(collection, {{doc(id), vec(step)}, {doc(id + 1), vec(id)}}).status();
      case 8:
        return db.delete_many(collection, {id_of(id), id_of(id + 2), id_of(id + 3)}, std::nullopt)
            .status();
      default:
        return db.insert(collection, doc(id), vec(id)).status();
    }
  };
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int steps = 5 + static_cast<int>(rng() % 60);
    std::mt19937 ops(rng());
    ScopedTempDir dir;
    FaultInjectionEnv env;
    Contents acknowledged;
    {
      // Automatic checkpoints every few kilobytes of log, so the crash can
      // fall around them too.
      auto db = open_with(env, dir.data_dir(), CheckpointPolicy{0.5, 2048});
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
      for (int step = 0; step < steps; ++step) {
        // Failures here are refusals (unknown collection, live id), never I/O.
        Status s = workload_step(*db, ops, step);
        ASSERT_NE(s.code(), ErrorCode::kIo) << s.message();
      }
      acknowledged = contents_of(*db);
    }
    ASSERT_TRUE(env.drop_unsynced().ok());
    EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
  }
}

// A batch linked on several threads whose log append is cut short by a
// power loss (its sync fails, or the disk fills half way through its
// record): after the reopen none of it is there, and everything before it is.
TEST(EngineFaultTest, ABatchCutByAPowerLossIsAllThereOrNone) {
  const std::vector<Fault> faults = {
      {"sync", [](FaultInjectionEnv& env) { env.fail(FileOp::kSync, 1, "wal.bin"); }},
      {"torn record", [](FaultInjectionEnv& env) { env.limit_space(4000); }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    ScopedTempDir dir;
    FaultInjectionEnv env;
    Contents acknowledged;
    {
      auto db = open_with(env, dir.data_dir());
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
      ASSERT_TRUE(db->batch_insert("a", batch_of(0, 200)).ok());
      acknowledged = contents_of(*db);
      fault.arm(env);
      EXPECT_FALSE(db->batch_insert("a", batch_of(200, 400)).ok());
      EXPECT_EQ(contents_of(*db), acknowledged);
    }
    ASSERT_TRUE(env.drop_unsynced().ok());
    EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
  }
}

// Writes made while a checkpoint writes its snapshot neither wait for it
// nor get lost: the snapshot holds what was logged before the checkpoint
// began, and the log keeps the rest.
TEST(EngineFaultTest, WritesDuringACheckpointAreKeptInTheLog) {
  ScopedTempDir dir;
  FaultInjectionEnv env;
  std::mutex mutex;
  std::condition_variable changed;
  bool snapshot_syncing = false, release = false;
  env.before_sync([&](const fs::path& path) {
    if (path.string().find(".tsr.tmp") == std::string::npos) return;
    std::unique_lock lock(mutex);
    snapshot_syncing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  Contents acknowledged;
  {
    auto db = open_with(env, dir.data_dir(), CheckpointPolicy{0, 1});
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->batch_insert("a", batch_of(0, 100)).ok());
    Status compacted;
    std::thread checkpoint([&] { compacted = db->compact(); });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return snapshot_syncing; });
    }
    // The snapshot is encoded and waits for its sync: writes go on.
    ASSERT_TRUE(db->insert("a", doc(500), vec(500)).ok());
    ASSERT_TRUE(db->batch_insert("a", batch_of(600, 100)).ok());
    ASSERT_TRUE(db->delete_document("a", id_of(3)).ok());
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
    checkpoint.join();
    ASSERT_TRUE(compacted.ok()) << compacted.message();
    EXPECT_GT(fs::file_size(fs::path(dir.data_dir()) / "wal.bin"), 0u);
    acknowledged = contents_of(*db);
  }
  ASSERT_TRUE(env.drop_unsynced().ok());
  EXPECT_EQ(reopened_contents(dir.data_dir()), acknowledged);
}

}  // namespace
}  // namespace tessarine
