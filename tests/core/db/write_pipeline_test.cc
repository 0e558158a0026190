// The pipeline of inserts in flight: slots are finished in the order they
// entered, a leader links the slots that arrived behind it as one group, and
// a slot whose append failed is finished without being applied.
#include "core/db/write_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarine {
namespace {

WalEntry entry_for(const Uuid& id) {
  return InsertDocumentEntry{"c", Document{id, "t", {}}, {1.0f}};
}

Uuid id_of(uint8_t n) {
  Uuid id{};
  id.bytes[15] = n;
  return id;
}

TEST(WritePipelineTest, TheLeaderAppliesEverySlotEnteredBeforeItAsOneGroupInOrder) {
  WritePipeline pipeline;
  std::vector<Uuid> ids{id_of(1), id_of(2), id_of(3), id_of(4)};
  std::mutex recorded;
  std::vector<std::vector<uint8_t>> groups;  // the ids each apply call got
  const WritePipeline::ApplyGroup apply = [&](std::span<PipelineSlot* const> group) {
    std::lock_guard guard(recorded);
    groups.emplace_back();
    for (PipelineSlot* slot : group) {
      if (slot->entry.has_value()) groups.back().push_back(slot->ids[0].bytes[15]);
    }
  };
  std::vector<std::unique_ptr<PipelineTicket>> tickets;
  for (const Uuid& id : ids) {
    tickets.push_back(std::make_unique<PipelineTicket>(pipeline, std::span(&id, 1)));
  }
  EXPECT_TRUE(pipeline.touches_pending(std::span(&ids[2], 1)));
  // The last ones arrive first; the third one's append failed.
  std::vector<std::thread> writers;
  for (int i = 3; i >= 0; --i) {
    writers.emplace_back([&, i] {
      std::optional<WalEntry> entry;
      if (i != 2) entry = entry_for(ids[i]);
      EXPECT_TRUE(tickets[i]->apply(std::move(entry), apply).ok());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_FALSE(pipeline.touches_pending(ids));
  pipeline.wait_until_idle();  // returns at once
}

TEST(WritePipelineTest, AnAbandonedTicketLeavesInItsTurnAndLaterSlotsStillApply) {
  WritePipeline pipeline;
  const Uuid first = id_of(1), second = id_of(2);
  int applied = 0;
  const WritePipeline::ApplyGroup apply = [&](std::span<PipelineSlot* const> group) {
    for (PipelineSlot* slot : group) applied += slot->entry.has_value() ? 1 : 0;
  };
  auto abandoned = std::make_unique<PipelineTicket>(pipeline, std::span(&first, 1));
  PipelineTicket later(pipeline, std::span(&second, 1));
  std::thread writer([&] { EXPECT_TRUE(later.apply(entry_for(second), apply).ok()); });
  abandoned.reset();  // an error before its record was queued
  writer.join();
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(pipeline.touches_pending(std::span(&first, 1)));
}

// A leader and the writer entered behind it (on a thread of its own), both
// with `help`: both writes succeed, and none is left in flight.
void apply_leader_and_follower(const WritePipeline::ApplyGroup& apply,
                               const WritePipeline::Help& help) {
  WritePipeline pipeline;
  const Uuid first = id_of(1), second = id_of(2);
  PipelineTicket leader(pipeline, std::span(&first, 1));
  PipelineTicket follower(pipeline, std::span(&second, 1));
  std::thread writer(
      [&] { EXPECT_TRUE(follower.apply(entry_for(second), apply, false, help).ok()); });
  EXPECT_TRUE(leader.apply(entry_for(first), apply, false, help).ok());
  writer.join();
  EXPECT_FALSE(pipeline.touches_pending(std::vector<Uuid>{first, second}));
}

TEST(WritePipelineTest, AWriterWaitingForItsGroupSpinsWithItsHelpThenIsDone) {
  std::atomic<bool> helped{false};
  const WritePipeline::Help help = [&](std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool()>& stop) {
    helped = true;
    while (!stop() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return true;
  };
  std::vector<std::size_t> group_sizes;
  // The group waits until the writer behind the leader has spun: it spins
  // while the group it belongs to is applied.
  const WritePipeline::ApplyGroup apply = [&](std::span<PipelineSlot* const> group) {
    group_sizes.push_back(group.size());
    while (!helped) std::this_thread::yield();
  };
  apply_leader_and_follower(apply, help);
  EXPECT_TRUE(helped);
  EXPECT_EQ(group_sizes, std::vector<std::size_t>{2});
}

TEST(WritePipelineTest, AWriterWhoseHelpDeclinesSleepsUntilItsGroupIsDone) {
  std::atomic<int> asked{0};
  const WritePipeline::Help declines = [&](std::chrono::steady_clock::time_point,
                                           const std::function<bool()>&) {
    ++asked;
    return false;
  };
  std::atomic<int> applied{0};
  const WritePipeline::ApplyGroup apply = [&](std::span<PipelineSlot* const> group) {
    while (asked == 0) std::this_thread::yield();  // the follower has asked, and sleeps
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    applied += static_cast<int>(group.size());
  };
  apply_leader_and_follower(apply, declines);
  EXPECT_EQ(applied.load(), 2);
  EXPECT_EQ(asked.load(), 1);  // asked once, then slept: no busy loop
}

}  // namespace
}  // namespace tessarine
