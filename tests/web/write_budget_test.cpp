#include "web/write_budget.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::web {
namespace {

struct Writer final : WaitingWriter {
  void DropAnswer() override { ++drops; }
  int drops = 0;
};

constexpr std::size_t kMiB = 1024 * 1024;

// Answers join in order; each later one made progress more recently. Which are dropped when the
// last joins is the question.
struct Case {
  const char* what;
  std::size_t limit_mib;
  std::vector<std::size_t> answers_mib;
  std::vector<int> touched;  // indexes that made progress again, in this order, before the last
  std::vector<int> dropped;  // per answer, 0 or 1
};

TEST(WriteBudget, DropsTheAnswersStalledLongestUntilTheRestFit) {
  const Case cases[] = {
      {"all fit", 10, {3, 3, 3}, {}, {0, 0, 0}},
      {"the oldest makes room", 10, {4, 4, 4}, {}, {1, 0, 0}},
      {"a reader that made progress is kept", 10, {4, 4, 4}, {0}, {0, 1, 0}},
      {"as many as it takes", 10, {3, 3, 3, 8}, {}, {1, 1, 1, 0}},
      {"the one joining stays, even alone over the limit", 4, {2, 9}, {}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    WriteBudget budget(c.limit_mib * kMiB);
    std::vector<Writer> writers(c.answers_mib.size());
    std::vector<std::shared_ptr<WriteBudget::Entry>> entries;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      if (i + 1 == writers.size()) {
        for (int touched : c.touched) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          entries[static_cast<std::size_t>(touched)]->Progress();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      entries.push_back(budget.Join(writers[i], io.get_executor(), c.answers_mib[i] * kMiB));
    }
    io.poll();  // drops run on the writers' io thread
    for (std::size_t i = 0; i < writers.size(); ++i) {
      EXPECT_EQ(writers[i].drops, c.dropped[i]) << "answer " << i;
    }
    for (auto& entry : entries) budget.Leave(entry);
  }
}

// A drop that reaches a writer after its answer left finds nothing to drop; what left no longer
// counts, and a dropped answer is not taken off twice.
TEST(WriteBudget, LeavingBeforeTheDropRunsAndAfterIt) {
  boost::asio::io_context io;
  WriteBudget budget(10 * kMiB);
  Writer first, second, third;
  auto a = budget.Join(first, io.get_executor(), 6 * kMiB);
  auto b = budget.Join(second, io.get_executor(), 6 * kMiB);  // drops `first`, not yet run
  budget.Leave(a);
  io.poll();
  EXPECT_EQ(first.drops, 0);
  // `first` was counted off when it was chosen: 6 MiB count now, so 4 more fit.
  auto c = budget.Join(third, io.get_executor(), 4 * kMiB);
  io.poll();
  EXPECT_EQ(second.drops, 0);
  budget.Leave(b);
  budget.Leave(c);
  Writer fourth;
  auto d = budget.Join(fourth, io.get_executor(), 10 * kMiB);
  io.poll();
  EXPECT_EQ(fourth.drops, 0);
  budget.Leave(d);
}

}  // namespace
}  // namespace tarnwick::web
