#include "web/log_batch.h"

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "web/output_capture.h"

namespace tarnwick::web {
namespace {

std::string Line(int i) { return "line " + std::to_string(i) + "\n"; }

// Lines queued while a loop runs its ready handlers all come out, whole and in order, once
// those handlers are done; a burst past the batch size is written without waiting; and a
// thread whose loop stopped before its flush ran still writes its lines when it ends.
TEST(LogBatchTest, LinesComeOutWholeAndInOrderAndNoneIsLost) {
  OutputCapture out(STDOUT_FILENO);
  std::string expected;
  {
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      boost::asio::post(io, [&io, i] { QueueLogLine(Line(i), io.get_executor()); });
      expected += Line(i);
    }
    io.run();
  }
  EXPECT_EQ(out.Text(), expected);

  const std::string big(40 * 1024, 'x');
  boost::asio::io_context burst;
  QueueLogLine(big + "\n", burst.get_executor());
  QueueLogLine(big + "\n", burst.get_executor());
  expected += big + "\n" + big + "\n";
  EXPECT_EQ(out.Text(), expected);  // before the loop has run at all
  burst.run();

  std::thread([] {
    boost::asio::io_context abandoned;
    QueueLogLine("from a stopped loop\n", abandoned.get_executor());
  }).join();
  expected += "from a stopped loop\n";
  EXPECT_EQ(out.Stop(), expected);
}

}  // namespace
}  // namespace tarnwick::web
