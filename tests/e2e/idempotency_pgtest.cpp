// Creates that carry an Idempotency-Key: stored once, answered alike on every repeat, from any
// instance, and refused when the key comes back with another body.
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace tarnwick::e2e {
namespace {

// Gives each test an admin account to own the items and a token to send. Body() and Headers() read
// both, so they hold good only after SetUp().
class IdempotencyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    owner_ = AddAccount("owner", "pw", "admin");
    admin_ = TokenFor(owner_, "admin");
  }

  // The title goes into the JSON unescaped, so it must hold no quote or backslash. Equal titles
  // give byte-identical bodies, which makes a request a repeat; another title makes another body.
  [[nodiscard]] std::string Body(std::string_view title) const {
    return R"({"title":")" + std::string(title) + R"(","description":"d","completed":true,)" +
           R"("user_id":")" + owner_ + R"("})";
  }
  // The key is sent exactly as given, so that tests can pass quoted and malformed ones.
  [[nodiscard]] HeaderList Headers(std::string_view key) const {
    return {{"Authorization", "Bearer " + admin_}, {"Idempotency-Key", std::string(key)}};
  }
  // Port 0 stands for the fixture's own server. Each call opens its own connection, so threads can
  // call this at once without sharing a client. Transport failures throw, while HTTP error
  // statuses are returned for the test to check.
  HttpResponse CreateWithKey(std::string_view key, std::string_view body, int on_port = 0) const {
    const int target = on_port == 0 ? port() : on_port;
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(target));
    if (!client) throw std::runtime_error(client.error().message);
    auto response = client->Request("POST", "/api/v1/todos", Headers(key), body);
    if (!response) throw std::runtime_error(response.error().message);
    return std::move(*response);
  }
  // The count comes back as text, hence the comparisons with "1" or std::to_string().
  [[nodiscard]] static std::string Rows(std::string_view table) {
    return *db().Query("SELECT count(*) FROM " + std::string(table)).at(0).at(0);
  }

  // The account's id, sent as user_id, and its bearer token.
  std::string owner_, admin_;
};

TEST_F(IdempotencyTest, ARepeatGetsTheFirstAnswerAndStoresNothing) {
  HttpResponse first = CreateWithKey("key-1", Body("a"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_FALSE(first.HasHeader("Idempotent-Replayed"));
  // The item changes meanwhile; the repeat still gets what the first create answered.
  ASSERT_EQ(Call("PUT", "/api/v1/todos/1", R"({"title":"b","user_id":")" + owner_ + R"("})", admin_)
                .status,
            200);
  // The key in double quotes counts as the same key as the bare one.
  HttpResponse again = CreateWithKey("\"key-1\"", Body("a"));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Rows("mst_todos"), "1");

  // Without a key every create is a new item, as ever.
  EXPECT_EQ(Call("POST", "/api/v1/todos", Body("a"), admin_).status, 201);
  EXPECT_EQ(Call("POST", "/api/v1/todos", Body("a"), admin_).status, 201);
  EXPECT_EQ(Rows("mst_todos"), "3");
}

TEST_F(IdempotencyTest, AKeyWithAnotherBodyOrAMalformedKeyCreatesNothing) {
  ASSERT_EQ(CreateWithKey("key-2", Body("a")).status, 201);
  HttpResponse other = CreateWithKey("key-2", Body("b"));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body,
            R"({"err":"Idempotency-Key has already been used with another request body"})");
  // One key too long, one with a space inside, one that is a lone quote.
  for (const std::string& key : {std::string(256, 'k'), std::string("a b"), std::string("\"")}) {
    HttpResponse refused = CreateWithKey(key, Body("c"));
    EXPECT_EQ(refused.status, 400) << key;
    EXPECT_TRUE(refused.body.starts_with(R"({"err":"invalid Idempotency-Key header)"))
        << refused.body;
  }
  // A create that fails in the store stores no key: the same key may then succeed.
  HttpResponse failed = CreateWithKey("key-3", R"({"title":"t","description":"d"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with(R"({"err":"failed to create todo: )")) << failed.body;
  EXPECT_EQ(CreateWithKey("key-3", Body("c")).status, 201);
  // One item each from the first key-2 create and the last key-3 create; the refused and failed
  // attempts left no row in either table.
  EXPECT_EQ(Rows("mst_todos"), "2");
  EXPECT_EQ(Rows("mst_todo_idempotency"), "2");
}

TEST_F(IdempotencyTest, AnExpiredKeyCountsAsNew) {
  HttpResponse first = CreateWithKey("key-4", Body("a"));
  ASSERT_EQ(first.status, 201);
  // Ages the stored key instead of waiting. With a live key the other body below would get 422.
  db().ExecSql("UPDATE mst_todo_idempotency SET stored_at = now() - interval '25 hours'");
  HttpResponse later = CreateWithKey("key-4", Body("b"));
  EXPECT_EQ(later.status, 201) << later.body;
  // The pattern itself contains )" and so needs the raw string delimiter "re".
  EXPECT_NE(Capture(later.body, R"re("id":"(\d+)")re"), Capture(first.body, R"re("id":"(\d+)")re"));
  EXPECT_EQ(Rows("mst_todos"), "2");
}

TEST_F(IdempotencyTest, ConcurrentRepeatsOnTwoInstancesMakeOneItem) {
  test::ScopedTempDir workdir;
  auto second_port = test::FreePort();
  ASSERT_TRUE(second_port) << second_port.error().message;
  auto second = StartServerProcess(db(), workdir, *second_port);

  constexpr int kKeys = 20;
  constexpr int kSendersPerKey = 4;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = "key-c" + std::to_string(k);
    // The first try is cut off: sent whole, then the connection dropped before any answer.
    {
      auto cut = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
      ASSERT_TRUE(cut);
      ASSERT_TRUE(
          cut->Send(test_http::BuildRequest("POST", "/api/v1/todos", Headers(key), Body(key))));
      // Whether the server had already stored the item is left open: the counts below must hold
      // whichever of the five requests created it.
      cut->Reset();
    }
    // Sized before the threads start, so each writes only its own element and needs no lock.
    std::vector<HttpResponse> answers(kSendersPerKey);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSendersPerKey; ++s) {
      senders.emplace_back([&, s] {
        // Senders 0 and 2 go to the first instance, 1 and 3 to the second.
        answers[s] = CreateWithKey(key, Body(key), s % 2 == 0 ? port() : *second_port);
      });
    }
    for (auto& sender : senders) sender.join();
    for (const HttpResponse& answer : answers) {
      EXPECT_EQ(answer.status, 201) << answer.body;
      EXPECT_EQ(answer.body, answers[0].body);
    }
  }
  // Exactly one item per key, each named by its key's row.
  EXPECT_EQ(Rows("mst_todos"), std::to_string(kKeys));
  // Body(key) made the title equal to the key, so the join reaches 20 only if each key's row
  // points at the item created under that key.
  EXPECT_EQ(*db().Query("SELECT count(*) FROM mst_todos t JOIN mst_todo_idempotency k "
                        "ON k.todo_id = t.id AND k.key = t.title")
                 .at(0)
                 .at(0),
            std::to_string(kKeys));
  second->Kill();
}

}  // namespace
}  // namespace tarnwick::e2e
