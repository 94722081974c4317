// The to-do endpoints over HTTP, and a concurrent workload whose answers must match the table.
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace tarnwick::e2e {
namespace {

// Drives the to-do endpoints through the fixture's HTTP calls and checks both the answers and the
// rows the database holds afterwards. The set-up stores two accounts and makes a token for each
// locally, so no test has to log in first. Create is the shared way to get an item, and the id it
// reads from the answer is what later requests and queries are built on. The last test leaves Call
// aside: its threads keep a connection each, gather what they did under one mutex, and compare
// that with the table once all have been joined.
constexpr std::string_view kTime =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))";

class TodosTest : public ServiceTest {
 protected:
  // Accounts go in after the base set-up, since every test starts from empty tables. The tokens
  // come last because they carry the ids that AddAccount returned.
  void SetUp() override {
    ServiceTest::SetUp();
    owner_ = AddAccount("owner", "pw", "admin");
    other_ = AddAccount("other", "pw", "user");
    admin_ = TokenFor(owner_, "admin");
    reader_ = TokenFor(other_, "user");
  }

  // Creates an item over HTTP and returns its id.
  std::string Create(std::string_view title, std::string_view user_id) {
    // Title and owner are pasted into the JSON unescaped, so neither may hold a quote or a
    // backslash.
    HttpResponse response =
        Call("POST", "/api/v1/todos",
             R"({"title":")" + std::string(title) + R"(","description":"d","user_id":")" +
                 std::string(user_id) + R"("})",
             admin_);
    // A failed create is recorded but does not stop the test; the id returned is then "" unless
    // the answer happens to hold one.
    EXPECT_EQ(response.status, 201) << response.body;
    return Capture(response.body, R"re("id":"(\d+)")re");
  }

  std::string owner_, other_, admin_, reader_;
};

TEST_F(TodosTest, CreateEchoesTheBodyWhileTheTableKeepsItsDefaults) {
  // The body names an id, a completed flag and a creation time of its own to show which of them
  // the server takes over. Inside the raw string \n stays two characters, so it reaches the server
  // as a JSON escape.
  HttpResponse created = Call(
      "POST", "/api/v1/todos",
      R"({"id":"999","title":"a<b&c","description":"line\nbreak","completed":true,"user_id":")" +
          owner_ + R"(","created_at":"2001-01-01T00:00:00Z"})",
      admin_);
  ASSERT_EQ(created.status, 201) << created.body;
  std::regex shape(
      R"re(\{"id":"1","title":"a\\u003cb\\u0026c","description":"line\\nbreak","completed":true,"user_id":")re" +
      owner_ + R"re(","created_at":")re" + std::string(kTime) + R"re(","updated_at":")re" +
      std::string(kTime) + R"re("\})re");
  EXPECT_TRUE(std::regex_match(created.body, shape)) << created.body;
  // Fails if the year sent by the client, 2001, comes back as the creation time.
  EXPECT_EQ(Capture(created.body, R"re("created_at":"([^"]+)")re").substr(0, 4) == "2001", false);

  HttpResponse read = Call("GET", "/api/v1/todos/1", {}, reader_);
  EXPECT_EQ(read.status, 200);
  // The create answered true, yet the stored row says false: the flag sent with a create is echoed
  // but not saved.
  EXPECT_NE(read.body.find(R"("completed":false)"), std::string::npos) << read.body;
  // Times come back exactly as the create reported them.
  EXPECT_EQ(Capture(read.body, R"re("created_at":"([^"]+)")re"),
            Capture(created.body, R"re("created_at":"([^"]+)")re"));
}

TEST_F(TodosTest, ListIsNullWhenEmptyAndHoldsEveryUsersItems) {
  HttpResponse empty = Call("GET", "/api/v1/todos?limit=5", {}, reader_);
  EXPECT_EQ(empty.status, 200);
  // An empty list is the JSON value null, not [].
  EXPECT_EQ(empty.body, "null");
  Create("mine", owner_);
  Create("theirs", other_);
  HttpResponse list = Call("GET", "/api/v1/todos", {}, reader_);
  EXPECT_EQ(list.status, 200);
  // Pins the order as well as the content: item 1 opens the array and item 2 follows it. The
  // reader is the second account, so seeing "mine" shows that the list is not cut down to the
  // caller's own items.
  EXPECT_TRUE(list.body.starts_with(R"([{"id":"1","title":"mine")")) << list.body;
  EXPECT_NE(list.body.find(R"(},{"id":"2","title":"theirs")"), std::string::npos) << list.body;
}

TEST_F(TodosTest, FailuresCarryTheStoresTexts) {
  Create("seven", owner_);
  // No WHERE is needed because the table holds just this one row. An id of 7 gives the cases a
  // number that can be written with leading zeros.
  db().ExecSql("UPDATE mst_todos SET id = 7");
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string prefix;
  };
  // The cases share the one row and run in order, so each write among them has to fail for the
  // check after the loop to hold. A prefix that stops inside the err text leaves the rest, such as
  // the database's own wording, open.
  const Case cases[] = {
      {"leading zeros find the item", "GET", "/api/v1/todos/007", "", 200, R"({"id":"7",)"},
      {"missing item", "GET", "/api/v1/todos/42", "", 500,
       R"({"err":"todo with id 42 not found"})"},
      {"id the database cannot convert", "GET", "/api/v1/todos/abc", "", 500,
       R"({"err":"failed to get todo by id: )"},
      {"create without owner", "POST", "/api/v1/todos", R"({"title":"t"})", 500,
       R"({"err":"failed to create todo: )"},
      {"create with unreadable body", "POST", "/api/v1/todos", R"({"user_id":7})", 400,
       R"({"err":")"},
      {"update with empty body", "PUT", "/api/v1/todos/7", "", 400, R"({"err":"EOF"})"},
      {"update of another owner's item", "PUT", "/api/v1/todos/7",
       R"({"title":"x","user_id":")" + other_ + R"("})", 500,
       R"({"err":"failed to update todo: no rows in result set"})"},
      {"update without owner", "PUT", "/api/v1/todos/7", R"({"title":"x"})", 500,
       R"({"err":"failed to update todo: )"},
      {"delete of an unconvertible id", "DELETE", "/api/v1/todos/abc", "", 500,
       R"({"err":"failed to delete todo: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = Call(c.method, c.target, c.body, admin_);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.prefix)) << response.body;
  }
  // Neither rejected update sent to item 7 may have changed the title.
  auto row = db().Query("SELECT title, description, completed FROM mst_todos WHERE id = 7");
  ASSERT_EQ(row.size(), 1U);
  EXPECT_EQ(row[0][0], "seven");
}

TEST_F(TodosTest, UpdateKeepsEmptyTextsAlwaysWritesCompletedAndMovesUpdatedAt) {
  std::string id = Create("title", owner_);
  // Casting to text lets the timestamps be compared exactly, as strings.
  auto before = db().Query("SELECT created_at::text, updated_at::text FROM mst_todos");
  HttpResponse updated = Call(
      "PUT", "/api/v1/todos/" + id,
      R"({"title":"","description":"new","completed":true,"user_id":")" + owner_ + R"("})", admin_);
  EXPECT_EQ(updated.status, 200) << updated.body;
  // The empty title left the old one in place, while the non-empty description replaced the stored
  // one.
  EXPECT_TRUE(updated.body.starts_with(
      R"({"id":")" + id + R"(","title":"title","description":"new","completed":true,"user_id":")" +
      owner_ + "\""))
      << updated.body;

  // No "completed" means false; a blank is a real title.
  HttpResponse again =
      Call("PUT", "/api/v1/todos/" + id, R"({"title":" ","user_id":")" + owner_ + R"("})", admin_);
  EXPECT_EQ(again.status, 200);
  auto after = db().Query(
      "SELECT title, description, completed, created_at::text, updated_at::text, user_id::text "
      "FROM mst_todos");
  EXPECT_EQ(after[0][0], " ");
  // The second update sent no description, so the one from the first must survive.
  EXPECT_EQ(after[0][1], "new");
  EXPECT_EQ(after[0][2], "f");
  EXPECT_EQ(after[0][3], before[0][0]);
  // Compared with the value from before both updates, so this shows that the time moved, not which
  // update moved it.
  EXPECT_NE(after[0][4], before[0][1]);
  EXPECT_EQ(after[0][5], owner_);
}

TEST_F(TodosTest, DeleteOnceThenNotFound) {
  std::string id = Create("gone", other_);
  HttpResponse deleted = Call("DELETE", "/api/v1/todos/" + id, {}, admin_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"message":"Todo deleted successfully"})");
  HttpResponse again = Call("DELETE", "/api/v1/todos/" + id, {}, admin_);
  // A missing item is answered with 500 and the store's text, not with 404.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, R"({"err":"todo with id )" + id + R"( not found"})");
}

// Eight workers create 25 items each, 200 in all. The remainder of i by 3 picks what follows: 0
// leaves the item alone, 1 renames it, 2 deletes it. For i from 0 to 24 that is 9, 8 and 8 items
// per worker, so 64 are renamed, 64 deleted and 136 rows remain.
TEST_F(TodosTest, ConcurrentChangesLoseNothingAndDoubleNothing) {
  constexpr int kWorkers = 8;
  constexpr int kPerWorker = 25;
  std::mutex mutex;
  std::set<std::string> created;
  std::set<std::string> deleted;
  std::map<std::string, std::string> titles;
  std::atomic<int> failures{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference and outlives the threads, which are joined below.
    workers.emplace_back([&, w] {
      auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
      if (!client) {
        ++failures;
        return;
      }
      HeaderList auth{{"Authorization", "Bearer " + admin_}};
      for (int i = 0; i < kPerWorker; ++i) {
        std::string title = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto response = client->Request(
            "POST", "/api/v1/todos", auth,
            R"({"title":")" + title + R"(","description":"d","user_id":")" + owner_ + R"("})");
        if (!response || response->status != 201) {
          ++failures;
          // Without a created item there is no id to update, delete or record.
          continue;
        }
        std::string id = Capture(response->body, R"re("id":"(\d+)")re");
        std::string final_title = title;
        if (i % 3 == 1) {
          final_title = title + "-updated";
          auto update = client->Request(
              "PUT", "/api/v1/todos/" + id, auth,
              R"({"title":")" + final_title + R"(","user_id":")" + owner_ + R"("})");
          if (!update || update->status != 200) ++failures;
        }
        bool remove = i % 3 == 2;
        if (remove) {
          auto gone = client->Request("DELETE", "/api/v1/todos/" + id, auth);
          if (!gone || gone->status != 200) ++failures;
        }
        // Taken only after this round's requests are done, so the lock guards the shared
        // containers without making the workers' HTTP traffic take turns.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(created.insert(id).second) << "id handed out twice: " << id;
        if (remove) {
          deleted.insert(id);
        } else {
          titles[id] = final_title;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::string, std::string> stored;
  for (const auto& row : db().Query("SELECT id::text, title FROM mst_todos")) {
    stored[*row[0]] = *row[1];
  }
  // Equality works in both directions: a lost item, a deleted one that is still there and a rename
  // that did not stick each break it.
  EXPECT_EQ(stored, titles);
  EXPECT_EQ(created.size(), static_cast<std::size_t>(kWorkers * kPerWorker));
}

}  // namespace
}  // namespace tarnwick::e2e
