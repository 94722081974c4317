// The server killed outright while clients create items.
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string description;
  enum class Fate { kCreated, kRefused, kCutOff } fate;
  std::string id;  // from the 201 answer
};

class KillFaultTest : public FaultTest {};

// Every create is one INSERT that commits on its own, so a row exists exactly when its statement
// committed: never half a row, and never a row for a request the server answered with a failure.
// A 201 is sent only after the commit, so every 201 has its row; a request cut off by the kill
// may or may not have committed.
TEST_F(KillFaultTest, SigkillDuringCreatesLeavesOnlyWholeRowsOfAcceptedOrCutOffRequests) {
  StartService();
  std::mutex mutex;
  std::map<std::string, Sent> sent;  // by title
  std::atomic<bool> killed{false};
  std::atomic<int> created{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::optional<test_http::HttpClient> client;
      for (int n = 0; !killed; ++n) {
        std::string title = "t-" + std::to_string(c) + "-" + std::to_string(n);
        // Long enough to span several packets, so the kill can land inside a request too.
        std::string description =
            title + ":" + std::string(static_cast<std::size_t>(n % 7) * 4000, 'd');
        std::string body =
            R"({"title":")" + title + R"(","description":")" + description + R"(","user_id":"1"})";
        auto response = CallOn(client, "POST", "/api/v1/todos", body);
        Sent record{.description = description, .fate = Sent::Fate::kCutOff, .id = ""};
        if (response && response->status == 201) {
          record.fate = Sent::Fate::kCreated;
          std::smatch id;
          if (std::regex_search(response->body, id, std::regex(R"re("id":"(\d+)")re"))) {
            record.id = id[1];
          }
          ++created;
        } else if (response) {
          record.fate = Sent::Fate::kRefused;
        }
        std::lock_guard lock(mutex);
        sent.emplace(std::move(title), std::move(record));
      }
    });
  }
  // Kill once a good number of creates went through, bounded in time either way.
  for (auto deadline = Clock::now() + 20s; created < 300 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  // Clients stop starting new requests; those in flight are cut off by the kill.
  killed = true;
  server().Kill();
  for (auto& thread : clients) thread.join();

  const test_support::SqlRows rows =
      db().Query("SELECT id::text, title, description, user_id::text FROM mst_todos");
  std::vector<std::string> faults;
  std::size_t created_rows = 0;
  std::size_t cut_off_rows = 0;
  std::map<std::string, int> seen;
  for (const auto& row : rows) {
    const std::string& title = *row.at(1);
    if (++seen[title] > 1) faults.push_back("two rows for " + title);
    auto it = sent.find(title);
    if (it == sent.end()) {
      faults.push_back("a row nobody sent: " + title);
      continue;
    }
    const Sent& s = it->second;
    if (*row.at(2) != s.description || *row.at(3) != "1") {
      faults.push_back("row " + title + " differs from its request");
    }
    switch (s.fate) {
      case Sent::Fate::kCreated:
        ++created_rows;
        if (*row.at(0) != s.id) faults.push_back("row " + title + " has another id than its 201");
        break;
      case Sent::Fate::kCutOff:
        ++cut_off_rows;
        break;
      case Sent::Fate::kRefused:
        faults.push_back("a row for the refused request " + title);
        break;
    }
  }
  std::size_t answered_201 = 0;
  std::size_t cut_off = 0;
  for (const auto& [title, s] : sent) {
    if (s.fate == Sent::Fate::kCreated) {
      ++answered_201;
      if (!seen.contains(title)) faults.push_back("no row for the 201 of " + title);
    }
    if (s.fate == Sent::Fate::kCutOff) ++cut_off;
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(answered_201, 0u);
  std::cout << "killed during creates: " << answered_201 << " answered 201, " << cut_off
            << " cut off (" << cut_off_rows << " of them committed), " << rows.size() << " rows\n";
}

}  // namespace
}  // namespace tarnwick::fault
