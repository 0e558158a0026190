/*
 * Tests of the engine's public operations, mostly built on one pattern: make changes through a
 * durable engine in a temporary directory, capture contents_of, close it, reopen the directory and
 * expect identical contents. The helpers turn a small integer into an id, an embedding and a
 * document, and open_engine opens with the POSIX Env. Other tests check that rejected writes
 * append nothing to wal.bin, that checkpoints empty the log and leave unreadable snapshots' bytes
 * intact, that in-memory engines refuse data-directory operations, and that concurrent writers
 * replay to what memory held. The last test covers open_database, which shares one engine per
 * directory and key.
 */
#include "core/db/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/open_directories.h"
#include "db_test_util.h"

namespace tessarine {
namespace {

using testing::Contents;
using testing::contents_of;
using testing::ScopedTempDir;

// Only the first component varies, as i % 5, so embeddings repeat every five values: vec(7) and
// vec(2) are both {2, 1, 0.5, -1}.
std::vector<float> vec(int i) { return {static_cast<float>(i % 5), 1.0f, 0.5f, -1.0f}; }

// Only byte 15 carries i, and the cast keeps its low eight bits, so id_of(256) equals id_of(0);
// tests needing more ids also set byte 14.
Uuid id_of(int i) {
  Uuid id{};
  id.bytes[15] = static_cast<uint8_t>(i);
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  return id;
}

// An empty text falls back to "doc i", so doc(3) and doc(3, "") build the same document.
Document doc(int i, std::string text = "") {
  return Document{id_of(i), text.empty() ? "doc " + std::to_string(i) : text,
                  testing::metadata_of(i)};
}

// On failure this records a non-fatal test failure and returns nullptr rather than stopping the
// test.
std::unique_ptr<Engine> open_engine(const std::string& dir,
                                    std::shared_ptr<const EncryptionKey> key = nullptr) {
  auto opened = Engine::open(dir, std::move(key), *Env::posix());
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// Every kind of change, live, then the same directory reopened: replay goes
// through the same apply path, so the contents match exactly.
TEST(EngineTest, ReopenShowsExactlyWhatLiveWritesMade) {
  ScopedTempDir dir;
  Contents before;
  {
    // The inner scope destroys the engine before the reopen below, because a second opener of a
    // directory still held is refused (see OpenDatabaseTest).
    auto db = open_engine(dir.data_dir());
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->create_collection("gone", 4, HnswConfig{}).ok());
    // An existing name is refused even with a different dimension.
    EXPECT_EQ(db->create_collection("a", 8, HnswConfig{}).code(), ErrorCode::kAlreadyExists);
    ASSERT_TRUE(db->insert("a", doc(1), vec(1)).ok());
    std::vector<DocumentAndEmbedding> batch;
    for (int i = 2; i < 6; ++i) batch.emplace_back(doc(i), vec(i));
    ASSERT_TRUE(db->batch_insert("a", batch).ok());
    // delete_document yields a bool: true for a live id, false for id 99, which never existed.
    EXPECT_TRUE(*db->delete_document("a", id_of(3)));
    EXPECT_FALSE(*db->delete_document("a", id_of(99)));
    ASSERT_TRUE(db->insert("a", doc(3, "back again"), vec(7)).ok());  // a deleted id returns
    // Replacements and multi-document changes: update and batch-write entries.
    ASSERT_EQ(*db->upsert("a", doc(1, "upserted"), vec(9)), id_of(1));
    ASSERT_TRUE(db->upsert("a", doc(8), vec(8)).ok());
    // update reports true when the id is live and false for the absent id 77 below.
    ASSERT_TRUE(
        *db->update("a", id_of(2), DocumentPatch{"patched text", std::nullopt, Metadata{}}));
    EXPECT_FALSE(*db->update("a", id_of(77), DocumentPatch{"nobody", std::nullopt, std::nullopt}));
    ASSERT_TRUE(
        db->batch_upsert("a", {{doc(4, "replaced in batch"), vec(4)}, {doc(9), vec(9)}}).ok());
    // Only live ids count: 8 and 9 are removed, 55 was never inserted, so the result is 2.
    EXPECT_EQ(*db->delete_many("a", {id_of(8), id_of(9), id_of(55)}, std::nullopt), 2u);
    ASSERT_TRUE(db->insert("gone", doc(1), vec(1)).ok());
    EXPECT_TRUE(*db->delete_collection("gone"));
    EXPECT_FALSE(*db->delete_collection("never"));
    // Captured before the rebuild so the next line can show that the rebuild leaves contents
    // unchanged.
    before = contents_of(*db);
    // A rebuild renumbers internal ids but keeps insertion order.
    ASSERT_TRUE(db->rebuild("a").ok());
    EXPECT_EQ(contents_of(*db), before);
  }
  // Only "a" remains, because "gone" was deleted and "never" never existed.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before["a"].size(), 6u);  // dimension line + five documents
  // A replacement is inserted anew: 5, 3, then 1 (upserted), 2 (updated), 4 (batch-upserted).
  EXPECT_NE(before["a"][3].find("upserted"), std::string::npos);
  auto reopened = open_engine(dir.data_dir());
  EXPECT_EQ(contents_of(*reopened), before);
}

TEST(EngineTest, ChecksComeBeforeTheLogAndChangeNothing) {
  ScopedTempDir dir;
  auto db = open_engine(dir.data_dir());
  ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
  ASSERT_TRUE(db->insert("a", doc(1), vec(1)).ok());
  // Rejected calls must append nothing, so the log's byte size is compared before and after all
  // the cases below.
  const auto wal_size = [&] { return std::filesystem::file_size(dir.path() / "data" / "wal.bin"); };
  const auto size_before = wal_size();

  struct Case {
    const char* what;
    std::vector<DocumentAndEmbedding> batch;
    const char* message;
  };
  // The vector has the right length and a single NaN component, so only the finiteness check can
  // reject it.
  const std::vector<float> nan = {1.0f, std::nanf(""), 0.0f, 0.0f};
  std::vector<Case> cases;
  cases.push_back({"live id", {{doc(1), vec(1)}}, "already exists"});
  // Neither copy of id 7 is live; the rejection comes from the duplicate inside the batch alone.
  cases.push_back({"twice in the batch", {{doc(7), vec(1)}, {doc(7), vec(2)}}, "in batch"});
  cases.push_back({"wrong length", {{doc(8), {1.0f, 2.0f}}}, "dimensions"});
  cases.push_back({"not finite", {{doc(9), nan}}, "NaN"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = db->batch_insert("a", c.batch);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), ErrorCode::kInvalidArgument);
    EXPECT_NE(result.status().message().find(c.message), std::string::npos)
        << result.status().message();
    // Single-document cases are also tried through insert; the two-entry duplicate case is
    // skipped.
    if (c.batch.size() == 1) {
      EXPECT_FALSE(db->insert("a", c.batch[0].first, c.batch[0].second).ok());
    }
  }
  // An unknown collection is kNotFound, not kInvalidArgument.
  EXPECT_EQ(db->insert("missing", doc(2), vec(2)).status().code(), ErrorCode::kNotFound);
  EXPECT_EQ(wal_size(), size_before);
  // Still one document: no failed batch applied any part of itself.
  EXPECT_EQ(db->collection_info("a")->document_count, 1u);
}

TEST(EngineTest, CheckpointsEmptyTheLogAndKeepEverything) {
  ScopedTempDir dir;
  Contents before;
  {
    auto db = open_engine(dir.data_dir());
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->create_collection("b", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->insert("a", doc(1), vec(1)).ok());
    ASSERT_TRUE(db->insert("b", doc(2), vec(2)).ok());
    // A save into the data directory checkpoints every collection.
    ASSERT_TRUE(db->save("a", std::nullopt, nullptr).ok());
    // The save checkpointed every collection, so the log is truncated to zero bytes.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "data" / "wal.bin"), 0u);
    ASSERT_TRUE(db->insert("b", doc(3), vec(3)).ok());
    ASSERT_TRUE(*db->delete_collection("a"));
    ASSERT_TRUE(db->compact().ok());
    // Once "a" is deleted, compacting removes its snapshot file as well.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "a.tsr"));
    before = contents_of(*db);
  }
  auto reopened = open_engine(dir.data_dir());
  EXPECT_EQ(contents_of(*reopened), before);
}

TEST(EngineTest, ReadsByIdAndFilterAndWritesByFilter) {
  auto db = Engine::create_in_memory(nullptr);
  HnswConfig raw;
  raw.store_raw_vectors = true;
  ASSERT_TRUE(db->create_collection("a", 4, raw).ok());
  for (int i = 0; i < 10; ++i) {
    Document d = doc(i);
    d.metadata["i"] = MetadataValue(int64_t{i});
    ASSERT_TRUE(db->insert("a", d, vec(i)).ok());
  }
  Filter even;
  // Matches i in {0, 2, 4}, three of the ten documents, even though i was stored as int64 and the
  // listed values are uint64.
  even.must.push_back(
      FilterCondition{"i",
                      std::vector<JsonValue>{JsonValue(uint64_t{0}), JsonValue(uint64_t{2}),
                                             JsonValue(uint64_t{4})},
                      std::nullopt, FilterOp::In});
  EXPECT_EQ(*db->count("a", std::nullopt), 10u);
  EXPECT_EQ(*db->count("a", even), 3u);
  // Offset 3 and limit 4 return documents 3 to 6; the final true asks for embeddings, while
  // get_many below passes false and gets empty ones.
  auto page = db->find("a", std::nullopt, 3, 4, true);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ(page->front().document->id, id_of(3));  // insertion order, after the offset
  EXPECT_EQ(page->front().embedding, vec(3));       // raw vectors come back exactly
  // Results keep the requested order, with an empty optional where an id such as 42 is absent.
  auto many = db->get_many("a", {id_of(5), id_of(42), id_of(0)}, false);
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0]->document->id, id_of(5));
  EXPECT_FALSE((*many)[1].has_value());
  EXPECT_TRUE((*many)[2]->embedding.empty());
  // Ids and filter together delete both sets.
  EXPECT_EQ(*db->delete_many("a", {id_of(9)}, even), 4u);
  // id 9 plus the three filter matches makes four deletions, so 10 - 4 = 6 remain.
  EXPECT_EQ(*db->count("a", std::nullopt), 6u);
  EXPECT_EQ(*db->count("a", even), 0u);
  EXPECT_EQ(db->count("missing", std::nullopt).status().code(), ErrorCode::kNotFound);
}

// A snapshot that does not load at open is skipped, but its bytes are never
// destroyed: checkpoints leave it alone, and one that a collection's new
// snapshot would replace is moved aside first.
TEST(EngineTest, CheckpointsNeverDestroyUnreadableSnapshots) {
  ScopedTempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  {
    auto db = open_engine(dir.data_dir());
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(db->create_collection(name, 4, HnswConfig{}).ok());
      ASSERT_TRUE(db->insert(name, doc(1), vec(1)).ok());
    }
    // Compaction writes a.tsr, b.tsr and c.tsr for the next step to damage.
    ASSERT_TRUE(db->compact().ok());
  }
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // XOR-ing one middle byte is enough to make each snapshot fail to load at open.
  for (const char* name : {"b.tsr", "c.tsr"}) {  // damage two snapshots
    std::string bytes = read(data / name);
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(data / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  const std::string damaged_b = read(data / "b.tsr");
  const std::string damaged_c = read(data / "c.tsr");
  {
    auto db = open_engine(dir.data_dir());
    EXPECT_EQ(db->list_collections(), std::vector<std::string>{"a"});
    ASSERT_TRUE(db->insert("a", doc(2), vec(2)).ok());
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(read(data / "b.tsr"), damaged_b);  // not removed as stale
    ASSERT_TRUE(db->create_collection("c", 4, HnswConfig{}).ok());
    ASSERT_TRUE(db->compact().ok());
  }
  EXPECT_EQ(read(data / "c.tsr.unreadable-1"), damaged_c);  // moved aside, not overwritten
  auto reopened = open_engine(dir.data_dir());
  // Zero documents: "c" is the new empty collection, not the damaged one.
  EXPECT_EQ(reopened->collection_info("c")->document_count, 0u);
  EXPECT_EQ(reopened->collection_info("a")->document_count, 2u);
  EXPECT_EQ(read(data / "b.tsr"), damaged_b);
}

TEST(EngineTest, InMemoryDatabaseRefusesDataDirectoryOperations) {
  auto db = Engine::create_in_memory(nullptr);
  ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
  EXPECT_FALSE(db->durable());
  // Without a path, compact, save and load have no data directory and are refused; with an
  // explicit directory save and load work.
  EXPECT_EQ(db->compact().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(db->save("a", std::nullopt, nullptr).code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(db->load("a", std::nullopt, nullptr).code(), ErrorCode::kInvalidArgument);
  ScopedTempDir dir;
  ASSERT_TRUE(db->insert("a", doc(1), vec(1)).ok());
  ASSERT_TRUE(db->save("a", dir.path().string(), nullptr).ok());
  ASSERT_TRUE(db->load("a", dir.path().string(), nullptr).ok());
  EXPECT_EQ(db->collection_info("a")->document_count, 1u);
}

// Writers on one collection race inserts and deletes of the same ids. The
// log must hold them in the order memory applied them, or the reopened
// database would differ.
TEST(EngineTest, ConcurrentWritersLogInTheOrderOfApplication) {
  ScopedTempDir dir;
  Contents before;
  {
    auto db = open_engine(dir.data_dir());
    ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        for (int round = 0; round < 40; ++round) {
          // Ids cycle through 0 to 5 across threads, so inserts and deletes of the same id
          // collide; results are ignored because only the replay equality matters.
          const int i = (round + t) % 6;
          if ((round + t) % 3 == 0) {
            (void)db->delete_document("a", id_of(i));
          } else {
            (void)db->insert("a", doc(i, "by " + std::to_string(t)), vec(i));
          }
        }
      });
    }
    for (std::thread& w : writers) w.join();
    before = contents_of(*db);
  }
  auto reopened = open_engine(dir.data_dir());
  EXPECT_EQ(contents_of(*reopened), before);
}

// In memory, inserts from several threads are linked in groups, and a
// writer waiting for its group takes part in linking it: none may be lost.
TEST(EngineTest, ConcurrentInsertsInMemoryAreAllApplied) {
  auto db = Engine::create_in_memory(nullptr, /*threads=*/2);
  ASSERT_TRUE(db->create_collection("a", 4, HnswConfig{}).ok());
  constexpr int kWriters = 3, kEach = 150;
  // Byte 14 holds n / 256 so all 450 ids stay distinct: n = 300 gives byte 15 = 44 and byte 14 =
  // 1.
  const auto id_for = [](int n) {
    Uuid id = id_of(n % 256);
    id.bytes[14] = static_cast<uint8_t>(n / 256);
    return id;
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        // Each n gets its own direction, so the inserted points differ.
        const std::vector<float> v = {std::cos(0.1f * n), std::sin(0.1f * n), 0.01f * n, 1.0f};
        EXPECT_TRUE(db->insert("a", Document{id_for(n), "doc", {}}, v).ok());
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(*db->count("a", std::nullopt), uint64_t{kWriters * kEach});
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto found = db->get_document("a", id_for(n));
    EXPECT_TRUE(found.ok() && *found != nullptr) << n;
  }
}

TEST(EngineTest, AutomaticCheckpointsBoundTheLog) {
  // The same 1,000 inserts with automatic checkpoints and without: the
  // largest the log ever grew, and what a reopen finds.
  struct Run {
    uint64_t largest_log = 0;
    Contents contents;
    bool snapshot_written = false;
  };
  const auto run = [](CheckpointPolicy policy) {
    ScopedTempDir dir;
    const auto wal = dir.path() / "data" / "wal.bin";
    Run out;
    {
      auto db = Engine::open(dir.data_dir(), nullptr, *Env::posix(), policy);
      EXPECT_TRUE(db.ok());
      EXPECT_TRUE((*db)->create_collection("a", 4, HnswConfig{}).ok());
      // Ids repeat every 250 inserts; the clear below removes them all, so the next round's
      // inserts of the same ids succeed.
      for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(
            (*db)
                ->insert("a", Document{id_of(i % 250), "t", testing::metadata_of(i)}, vec(i))
                .ok());
        if (i % 250 == 249) {
          // An empty id list with an empty Filter deletes every document; at i = 999 this runs a
          // last time, so both runs end with "a" empty.
          EXPECT_TRUE((*db)->delete_many("a", {}, Filter{}).ok());
        }
        // The log's size is sampled after every write to record its peak.
        out.largest_log = std::max<uint64_t>(out.largest_log, std::filesystem::file_size(wal));
      }
      out.contents = contents_of(**db);
    }
    out.snapshot_written = std::filesystem::exists(dir.path() / "data" / "a.tsr");
    auto reopened = open_engine(dir.data_dir());
    EXPECT_EQ(contents_of(*reopened), out.contents);
    return out;
  };
  // On the writer's thread, so that each write finds the log as the last
  // checkpoint left it.
  const Run on = run(CheckpointPolicy{0.1, 4096, /*in_background=*/false});
  // A ratio of 0 turns automatic checkpoints off, so no a.tsr is written and the log keeps
  // growing.
  const Run off = run(CheckpointPolicy{0, 4096, false});
  EXPECT_TRUE(on.snapshot_written);
  EXPECT_FALSE(off.snapshot_written);
  // Checkpoints must keep the peak log under a third of the peak without them.
  EXPECT_LT(on.largest_log * 3, off.largest_log) << on.largest_log << " vs " << off.largest_log;
  EXPECT_EQ(on.contents, off.contents);
}

TEST(OpenDatabaseTest, OneDatabasePerDirectoryAndItsKey) {
  ScopedTempDir dir;
  auto key = EncryptionKey::from_hex(std::string(64, 'a'));
  auto other = EncryptionKey::from_hex(std::string(64, 'b'));
  ASSERT_TRUE(key.ok() && other.ok());
  auto first = open_database(dir.data_dir(), *key, *Env::posix());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // The "/./" suffix names the same directory, so the same engine comes back.
  auto second = open_database(dir.data_dir() + "/./", *key, *Env::posix());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  // Both a missing key and a different key are refused for a directory already open under another
  // key.
  for (const auto& wrong : {std::shared_ptr<const EncryptionKey>(), *other}) {
    auto refused = open_database(dir.data_dir(), wrong, *Env::posix());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), ErrorCode::kInvalidArgument);
  }
  // The lock file keeps a second, independent opener out, even in this process.
  auto bypass = Engine::open(dir.data_dir(), *key, *Env::posix());
  // Opening through Engine::open skips the shared registry and hits the directory's lock file.
  ASSERT_FALSE(bypass.ok());
  EXPECT_NE(bypass.status().message().find("in use by another process"), std::string::npos)
      << bypass.status().message();
  // When the last owner lets go the directory closes, and opens again.
  first->reset();
  // Only after both shared owners are released does the directory close, so it can be opened
  // again.
  second->reset();
  auto again = open_database(dir.data_dir(), *key, *Env::posix());
  ASSERT_TRUE(again.ok()) << again.status().message();
}

}  // namespace
}  // namespace tessarine
