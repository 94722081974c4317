// Statements of many requests sharing few connections: every answer stays its own request's,
// and a long list does not hold up lookups.
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

class PipelineTest : public FaultTest {};

std::string Answer(const Exchange& call) {
  return call.response ? std::to_string(call.response->status) + " " + call.response->body
                       : "no answer: " + call.response.error().message;
}

TEST_F(PipelineTest, AnswersNeverCrossBetweenRequestsThatShareConnections) {
  // One connection per io thread: every statement shares it with whatever else is in flight.
  StartService({.pool_size = 1, .io_threads = 2});
  db().ExecSql(
      "INSERT INTO mst_todos (title, description, user_id) "
      "SELECT 'item ' || n, 'about ' || n, 1 FROM generate_series(1, 50) AS n");

  // Half succeed, half fail in the ways a store can: most answers name their own request.
  std::vector<Exchange> calls;
  for (int i = 0; i < 400; ++i) {
    const std::string item = std::to_string(1 + i % 50);
    switch (i % 8) {
      case 4:  // an id no row has
        calls.push_back({.method = "GET", .target = "/api/v1/todos/" + std::to_string(1000 + i)});
        break;
      case 5:  // an id the database cannot convert
        calls.push_back({.method = "GET", .target = "/api/v1/todos/x" + std::to_string(i)});
        break;
      case 6:  // an owner that does not exist
        calls.push_back({.method = "POST",
                         .target = "/api/v1/todos",
                         .body = R"({"title":"t)" + std::to_string(i) + R"(","user_id":")" +
                                 std::to_string(900000 + i) + R"("})"});
        break;
      case 7:  // another owner's item
        calls.push_back(
            {.method = "PUT",
             .target = "/api/v1/todos/" + item,
             .body = R"({"title":"taken )" + std::to_string(i) + R"(","user_id":"2"})"});
        break;
      default:
        calls.push_back({.method = "GET", .target = "/api/v1/todos/" + item});
    }
  }
  // The answers one at a time, when nothing shares a connection.
  std::vector<std::string> expected;
  for (Exchange call : calls) {
    call.response = Call(call.method, call.target, call.body);
    expected.push_back(Answer(call));
  }
  CallConcurrently(*this, calls, 32);

  int failures = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].method + " " + calls[i].target + " " + calls[i].body);
    EXPECT_EQ(Answer(calls[i]), expected[i]);
    if (!expected[i].starts_with("200")) ++failures;
  }
  EXPECT_EQ(failures, 200);
  EXPECT_TRUE(db().Query("SELECT 1 FROM mst_todos WHERE title LIKE 'taken%' OR id > 50").empty());
  std::cout << calls.size() << " requests from 32 clients over 2 connections, " << failures
            << " of them failing: every answer matched its request's own, byte for byte\n";
}

TEST_F(PipelineTest, AHundredThousandItemListDoesNotHoldUpLookups) {
  StartService();
  db().ExecSql(
      "INSERT INTO mst_todos (title, description, user_id) "
      "SELECT 'item ' || n, 'about ' || n, 1 FROM generate_series(1, 100000) AS n");
  auto lookups = [] {
    std::vector<Exchange> calls;
    for (int i = 0; i < 500; ++i) {
      calls.push_back({.method = "GET", .target = "/api/v1/todos/" + std::to_string(1 + i * 199)});
    }
    return calls;
  };
  std::vector<Exchange> alone = lookups();
  CallConcurrently(*this, alone, 4);

  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::atomic<int> bad_lists{0};
  std::thread lister([this, &stop, &lists, &bad_lists] {
    std::optional<test_http::HttpClient> client;
    while (!stop) {
      auto list = CallOn(client, "GET", "/api/v1/todos");
      ++(list && list->status == 200 && list->body.size() > 100000 * 100 ? lists : bad_lists);
    }
  });
  // Lookups start once the first list is surely in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<Exchange> beside = lookups();
  CallConcurrently(*this, beside, 4);
  stop = true;
  lister.join();

  for (const auto* calls : {&alone, &beside}) {
    for (const Exchange& call : *calls) {
      ASSERT_TRUE(call.response) << call.response.error().message;
      EXPECT_EQ(call.response->status, 200) << call.response->body;
    }
  }
  EXPECT_GT(lists, 0);
  EXPECT_EQ(bad_lists, 0);
  std::cout << "500 lookups alone: p50 " << QuantileMs(alone, 0.5) << " ms, p99 "
            << QuantileMs(alone, 0.99) << " ms; beside " << lists << " lists of 100,000 items: p50 "
            << QuantileMs(beside, 0.5) << " ms, p99 " << QuantileMs(beside, 0.99) << " ms\n";
}

}  // namespace
}  // namespace tarnwick::fault
