/*
 * Tests for loading and pruning a directory of collection snapshots. A fixture gives each test a
 * fresh temporary directory, writes empty collections through save_collection to produce one
 * "name.tsr" file each, and lists the directory sorted so results can be compared. One test mixes
 * good snapshots with a corrupt one, a leftover temporary copy and a log file, and expects only
 * the good ones back, plus a descriptive error for a missing directory. The other injects a failed
 * removal, then checks that a retry removes the stale snapshot even after unsynced changes are
 * dropped.
 */
#include "core/db/data_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/format/persistence.h"
#include "io/fault_injection_env.h"
#include "test_executor.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectionEnv;
using testing::FileOp;

class DataDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "data_directory_XXXXXX").string();
    // A fatal failure in SetUp skips the test body, so no test runs without a directory.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void save(const std::string& name) {
    // An empty collection of dimension 0 is enough to produce a snapshot file named after it.
    auto handle = std::make_shared<LockedCollection>(Collection(name, 0, HnswConfig{}));
    ASSERT_TRUE(save_collection(*Env::posix(), handle, dir_, nullptr, test_executor()).ok());
  }

  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(DataDirectoryTest, LoadsEveryReadableSnapshotAndSkipsTheRest) {
  save("a");
  save("b");
  // Corrupt content with the snapshot extension must be skipped without failing the whole load.
  std::ofstream(dir_ / "broken.tsr") << "not a snapshot";
  fs::copy_file(dir_ / "a.tsr", dir_ / "c.tsr.tmp");  // a leftover temporary file
  // An empty log file beside the snapshots must be ignored.
  std::ofstream(dir_ / "wal.bin") << "";

  auto loaded = load_snapshots(*Env::posix(), dir_, nullptr, test_executor());
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  std::vector<std::string> names;
  for (const CollectionHandle& handle : *loaded) names.push_back(handle->data.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  auto missing = load_snapshots(*Env::posix(), dir_ / "missing", nullptr, test_executor());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "list directory " + (dir_ / "missing").string() +
                                            ": No such file or directory (os error 2)");
}

TEST_F(DataDirectoryTest, StaleSnapshotsAreRemovedDurably) {
  save("keep");
  save("stale");
  std::ofstream(dir_ / "wal.bin") << "";
  const HashSet<std::string> keep = {"keep.tsr"};
  FaultInjectionEnv env;

  // The first removal of stale.tsr fails with EIO, and all three files must remain afterwards.
  env.fail(FileOp::kRemove, 1, "stale.tsr");
  const Status failed = remove_stale_snapshots(env, dir_, keep);
  EXPECT_EQ(failed.code(), ErrorCode::kIo);
  EXPECT_EQ(failed.message(),
            "remove " + (dir_ / "stale.tsr").string() + ": Input/output error (os error 5)");
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"keep.tsr", "stale.tsr", "wal.bin"}));

  ASSERT_TRUE(remove_stale_snapshots(env, dir_, keep).ok());
  ASSERT_TRUE(env.drop_unsynced().ok());  // the removal was made durable
  // wal.bin is neither in keep nor removed: only snapshot files are candidates for removal.
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"keep.tsr", "wal.bin"}));
}

}  // namespace
}  // namespace tessarine
