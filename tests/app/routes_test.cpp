// Every route of the service in process, without a database: raw requests go through
// web::ServeBytes (parser, router, chain) into the real access control, controllers, use cases
// and token service, over the in-memory stores of support/fakes. Each row is (method, target,
// caller, body) -> (status, exact body); the bodies are written out as the API defines them, not
// taken from the code, so a changed status, key or error text fails here in milliseconds.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_format.h"
#include "support/fakes/memory_hasher.h"
#include "support/fakes/memory_stores.h"
#include "support/fakes/service_routes.h"
#include "support/http/http_client.h"
#include "support/json_line/json_line.h"
#include "web/engine.h"
#include "web/output_capture.h"
#include "web/serve_bytes.h"

namespace tarnwick {
namespace {

using test_fakes::kFakeHashPrefix;
using test_fakes::ServiceParts;
using test_fakes::ServiceRoutes;

// The service verifies with this key, and the expired token is signed with it too, so that token
// can fail on its time alone. The forged token differs from a good one in its key alone.
constexpr std::string_view kKey = "routes-test-key";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// What an unreachable database makes the stores report below their own texts.
constexpr std::string_view kDownCause = "connection to server on socket /tmp/.s.PGSQL.5432 failed";

// Builds a token service that differs from its siblings in key and lifetime only. The lifetime may
// be negative: with -60 seconds each token it issues has already expired when it is created, so no
// test has to wait for an expiry.
std::shared_ptr<JwtService> Tokens(std::string_view key, std::chrono::seconds lifetime) {
  return NewJwtService(TokenConfig{.ApplicationName = "Brindlecap",
                                   .JwtSignatureKey = std::string(key),
                                   .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                                   .AccessTokenLifetime = lifetime,
                                   .PreviousSignatureKeys = {}});
}

// One shared instance both checks the tokens inside the services that App builds and issues the
// ones HeadersOf sends. If the two sides used different keys, the rows that expect 200 or 201
// behind access control would get 401.
const std::shared_ptr<JwtService>& ServiceTokens() {
  static const std::shared_ptr<JwtService> tokens = Tokens(kKey, std::chrono::hours(1));
  return tokens;
}

// Two accounts and one item of each; the first item's texts need escaping and its creation time
// has a fraction and an offset.
std::vector<UserCredential> Accounts() {
  // Accounts are stored in the form the memory hasher gives a password, so that a login with the
  // plain text matches. Storing "secret" unprefixed would break the login of alice.
  auto hashed = [](std::string_view password) {
    return std::string(kFakeHashPrefix).append(password);
  };
  return {{.Id = "1", .Username = "admin", .Password = hashed("pw"), .Role = "admin"},
          {.Id = "2", .Username = "alice", .Password = hashed("secret"), .Role = "user"}};
}

// The ids "1" and "2" and their owners are what the rows refer to. Both items share one base time;
// only the first item's creation time is the precise one, so a single record covers both ways of
// writing a time.
std::vector<Todo> Items() {
  const DateTime stamp{.year = 2025, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5};
  DateTime precise = stamp;
  // 120,000,000 ns is 0.12 s and must be written ".12", without trailing zeros. The offset of 7 *
  // 3600 = 25,200 s becomes "+07:00", while a time with offset 0 ends in "Z".
  precise.nanosecond = 120'000'000;
  precise.offset_seconds = 7 * 3600;
  return {{.ID = "1",
           .Title = "a<b&c",
           .Description = "line\nbreak",
           .Completed = true,
           .UserID = "1",
           .CreatedAt = precise,
           .UpdatedAt = stamp},
          {.ID = "2",
           .Title = "buy milk",
           .Description = "",
           .Completed = false,
           .UserID = "2",
           .CreatedAt = stamp,
           .UpdatedAt = stamp}};
}

// The two items and two accounts as the API writes them.
constexpr std::string_view kItem1 =
    R"({"id":"1","title":"a\u003cb\u0026c","description":"line\nbreak","completed":true,)"
    R"("user_id":"1","created_at":"2025-01-02T03:04:05.12+07:00","updated_at":"2025-01-02T03:04:05Z"})";
// An empty description and a false "completed" are still written out, so this item shows that
// empty values are not dropped from the answer.
constexpr std::string_view kItem2 =
    R"({"id":"2","title":"buy milk","description":"","completed":false,"user_id":"2",)"
    R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z"})";
// Reading an account gives no "password" key at all, unlike the answers to creating or registering
// one, which carry the hashed password.
constexpr std::string_view kAdminJson = R"({"id":"1","username":"admin","role":"admin"})";
constexpr std::string_view kAliceJson = R"({"id":"2","username":"alice","role":"user"})";

// What the stores hold.
enum class Data { kStocked, kEmpty, kDown };

// Picks the service for a row. The rows count on each request meeting the starting data: "create"
// and "create, trailing text" both expect the new id "3", and "bob" registers successfully more
// than once. A store that carried writes over from one request to the next would make the results
// depend on the order of the rows.
const ServiceRoutes& App(Data data) {
  auto build = [](std::unique_ptr<TodosRepository> todos, std::unique_ptr<UserRepository> users) {
    // Debug mode prints the routes, so release mode is set before they are built. The build
    // happens on the first call of App, which can fall inside the output capture of the JSON log
    // test when that test runs alone.
    web::SetMode(web::Mode::kRelease);
    return test_fakes::NewServiceRoutes(
        ServiceParts{.tokens = ServiceTokens(),
                     .todos = std::move(todos),
                     .users = std::move(users),
                     .hasher = test_fakes::NewMemoryPasswordHasher()});
  };
  // Function-local statics: the first call builds all three services, whichever one is asked for,
  // and they live until the program ends. The references handed out therefore stay valid between
  // tests.
  static const auto stocked = build(test_fakes::NewMemoryTodosRepository(Items()),
                                    test_fakes::NewMemoryUserRepository(Accounts()));
  static const auto empty =
      build(test_fakes::NewMemoryTodosRepository({}), test_fakes::NewMemoryUserRepository({}));
  // Both stores fail with the same cause, so each 500 can be compared to the byte. Access control
  // still admits callers here, because the token alone carries the id and role it needs.
  static const auto down = build(test_fakes::NewUnreachableTodosRepository(std::string(kDownCause)),
                                 test_fakes::NewUnreachableUserRepository(std::string(kDownCause)));
  switch (data) {
    case Data::kStocked:
      return *stocked;
    case Data::kEmpty:
      return *empty;
    case Data::kDown:
      return *down;
  }
  // The switch covers each enumerator, so this line serves only a value outside the enumeration
  // and gives the function a return on every path.
  return *stocked;
}

// Who calls, as the "Authorization" header says.
enum class Caller {
  kNobody,        // no header
  kAdmin,         // a token of account 1, role "admin"
  kUser,          // a token of account 2, role "user"
  kExpired,       // an admin token that expired a minute ago
  kForged,        // an admin token signed with another key
  kCapitalAdmin,  // a token whose role is "Admin"
  kEmpty,         // the header with an empty value
  kBasic,         // "Basic" credentials
  kLowerBearer,   // "bearer " and an admin token
  kBareBearer,    // "Bearer " and nothing: the trailing blank is not part of the value
  kTwoBlanks,     // "Bearer", two blanks, an admin token
  kNotAToken,     // "Bearer abc"
  kEmptyFirst,    // two headers: an empty one, then an admin token
};

// Only the id and the role go into a token.
UserCredential Holder(std::string id, std::string role) {
  return {.Id = std::move(id), .Username = "", .Password = "", .Role = std::move(role)};
}

// Issues a token for the given id and role. A failure is recorded without stopping the test, since
// gtest's ASSERT macros need a function returning void; the empty string returned then leads to a
// header without a token.
std::string TokenOf(const JwtService& tokens, std::string id, std::string role) {
  Result<std::string> token = tokens.CreateToken(Holder(std::move(id), std::move(role)));
  EXPECT_TRUE(token.has_value());
  return token.value_or("");
}

// Turns a caller into the headers of its request. The tokens are made once, on the first call, and
// reused by all rows; the good ones last an hour, far longer than a run needs.
test_http::HeaderList HeadersOf(Caller caller) {
  static const std::string admin = TokenOf(*ServiceTokens(), "1", "admin");
  static const std::string user = TokenOf(*ServiceTokens(), "2", "user");
  // Same key, account and role as the good admin token, with the expiry 60 seconds in the past.
  // The refusal must therefore name the expiry and not the signature.
  static const std::string expired =
      TokenOf(*Tokens(kKey, -std::chrono::seconds(60)), "1", "admin");
  // Still within its hour and well formed, so that the signature is the one thing left to refuse.
  static const std::string forged =
      TokenOf(*Tokens("another-key", std::chrono::hours(1)), "1", "admin");
  // Signed and timed like a good token. It shows that roles are compared with regard to case:
  // "Admin" is refused even on routes open to both "admin" and "user".
  static const std::string capital = TokenOf(*ServiceTokens(), "1", "Admin");
  // Only the caller is captured; the tokens above are static and can be used without a capture.
  // The lambda covers callers that send exactly one header, and its cases for kNobody and
  // kEmptyFirst just keep the switch complete.
  auto value = [caller]() -> std::string {
    switch (caller) {
      case Caller::kNobody:
        return "";
      case Caller::kAdmin:
        return "Bearer " + admin;
      case Caller::kUser:
        return "Bearer " + user;
      case Caller::kExpired:
        return "Bearer " + expired;
      case Caller::kForged:
        return "Bearer " + forged;
      case Caller::kCapitalAdmin:
        return "Bearer " + capital;
      case Caller::kEmpty:
        return "";
      case Caller::kBasic:
        return "Basic YWRtaW46cHc=";
      case Caller::kLowerBearer:
        return "bearer " + admin;
      case Caller::kBareBearer:
        return "Bearer ";
      case Caller::kTwoBlanks:
        // The second blank ends up as the first character of the token, which is why the expected
        // refusal speaks of illegal base64 data at byte 0 and not of the header's format.
        return "Bearer  " + admin;
      case Caller::kNotAToken:
        return "Bearer abc";
      case Caller::kEmptyFirst:
        return "";
    }
    return "";
  };
  // No header and an empty header are different requests, so kNobody must leave here; going on to
  // value() would send "Authorization" with an empty value, which is what kEmpty does.
  if (caller == Caller::kNobody) return {};
  // The refusal expected for this pair is the one for a missing value, so the first header decides
  // and the good token behind it must not be picked up.
  if (caller == Caller::kEmptyFirst)
    return {{"Authorization", ""}, {"Authorization", "Bearer " + admin}};
  return {{"Authorization", value()}};
}

// The parts of an answer that rows compare. The defaults match no row's status, so an answer that
// could not be read also fails the comparison in Check.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request and reads the one answer that must come back for it.
Answer Serve(Data data, std::string_view method, std::string_view target, Caller caller,
             std::string_view body) {
  // The request is built as raw bytes and the whole output comes back as one string, so what is
  // checked below is what a client would receive, without a socket in between.
  const std::string out = web::ServeBytes(
      App(data).router(), test_http::BuildRequest(method, target, HeadersOf(caller), body));
  Answer answer;
  const std::size_t head_end = out.find("\r\n\r\n");
  // Without a status line and a blank line the offsets used below would be meaningless. The
  // failure shows the raw output and the default Answer goes back, so the remaining rows still
  // run.
  if (!out.starts_with("HTTP/1.1 ") || head_end == std::string::npos) {
    ADD_FAILURE() << "no answer: " << out;
    return answer;
  }
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  answer.status = std::stoi(out.substr(9, 3));
  std::size_t length = 0;
  // The two extra bytes keep the line end of the last header inside the view. Each search for
  // "\r\n" in the loop then succeeds, and the last step sets line to head.size(), which ends the
  // loop. The view points into out, which outlives it.
  std::string_view head(out.data(), head_end + 2);
  // Starts behind the status line. If there are no headers, that position is already the end of
  // the view and the loop body is skipped.
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    std::size_t end = head.find("\r\n", line);
    std::string_view field = head.substr(line, end - line);
    line = end + 2;
    // The prefix is 14 characters long and the one for the length is 16, so the rest of the line
    // is the bare value. Names are matched with exactly this spelling and case; a header that is
    // absent leaves the content type empty.
    if (field.starts_with("Content-Type: ")) answer.content_type = field.substr(14);
    if (field.starts_with("Content-Length: ")) length = std::stoul(std::string(field.substr(16)));
  }
  answer.body = out.substr(head_end + 4);
  // Everything after the head counts as body, so a second answer sent after the first, or a body
  // cut short, makes the sizes differ. An absent length reads as 0 and then fits only an empty
  // body.
  EXPECT_EQ(answer.body.size(), length) << "one answer, as long as announced: " << out;
  return answer;
}

// One request and the exact answer to it. The rows are written as plain lists, so the order of the
// fields matters. Targets and bodies are owned strings because some are put together at run time;
// the method is a view of a literal.
struct Row {
  std::string name;
  Data data;
  std::string_view method;
  std::string target;
  Caller caller;
  std::string body;
  int status;
  std::string expected;
};

// JSON for every answer of a handler; the router's own answers are plain text, a page for a GET
// redirect, and nothing for other redirects.
std::string_view ContentTypeOf(int status) {
  switch (status) {
    case 404:
      return "text/plain";
    case 301:
      return "text/html; charset=utf-8";
    case 307:
      return "";
    default:
      return kJson;
  }
}

// Runs one row. The trace names the row in each failure, and the three EXPECTs report status, body
// and type together instead of stopping at the first difference.
void Check(const Row& row) {
  SCOPED_TRACE(row.name + ": " + std::string(row.method) + " " + row.target);
  const Answer answer = Serve(row.data, row.method, row.target, row.caller, row.body);
  EXPECT_EQ(answer.status, row.status);
  EXPECT_EQ(answer.body, row.expected);
  EXPECT_EQ(answer.content_type, ContentTypeOf(row.status));
}

std::string Err(std::string_view text) { return R"({"err":")" + std::string(text) + R"("})"; }
std::string ErrorBody(std::string_view text) {
  return R"({"error":")" + std::string(text) + R"("})";
}

// The database's refusal of text where an integer key belongs, as the JSON body carries it.
std::string NotAKey(std::string_view text) {
  // The backslashes are literal characters of the raw string, ready to stand inside a JSON string.
  // An empty key gives \"\" between the colon and the SQLSTATE, which is what a body without
  // "user_id" leads to.
  return R"(ERROR: invalid input syntax for type integer: \")" + std::string(text) +
         R"(\" (SQLSTATE 22P02))";
}

// A guarded route with a concrete target. admin_only marks those that must turn away a valid token
// with the role "user".
struct Route {
  std::string_view method;
  std::string_view target;
  bool admin_only;
};
// The refusal test walks this table and nothing else, so a new guarded route is covered only once
// it has an entry here. Login and registration are left out because they take no token.
constexpr Route kGuarded[] = {
    {"GET", "/api/v1/todos", false},     {"GET", "/api/v1/todos/1", false},
    {"POST", "/api/v1/todos", true},     {"PUT", "/api/v1/todos/1", true},
    {"DELETE", "/api/v1/todos/1", true}, {"POST", "/api/v1/users", true},
    {"GET", "/api/v1/users", false},     {"GET", "/api/v1/users/1", false},
};

// Sends each of the 11 bad callers to each of the 8 routes, and the plain user to the 4 admin
// routes: 92 requests in all. The text must be the same on every route, whatever the endpoint
// behind it does.
TEST(Routes, AccessControlRefusesEveryGuardedRouteWith401AndItsText) {
  constexpr std::string_view kMissing =
      "Key: 'authHeader.Authorization' Error:Field validation for 'Authorization' failed on the "
      "'required' tag";
  // Pairs each caller with its text in the order of the checks: header present, "Bearer" format,
  // token readable, signature and expiry, and last the role.
  const struct {
    Caller caller;
    std::string_view text;
  } refusals[] = {
      {Caller::kNobody, kMissing},
      {Caller::kEmpty, kMissing},
      {Caller::kEmptyFirst, kMissing},
      {Caller::kBasic, "invalid token format"},
      {Caller::kLowerBearer, "invalid token format"},
      {Caller::kBareBearer, "invalid token format"},
      {Caller::kNotAToken, "token is malformed: token contains an invalid number of segments"},
      {Caller::kTwoBlanks,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 0"},
      {Caller::kExpired, "token has invalid claims: token is expired"},
      {Caller::kForged, "token signature is invalid: signature is invalid"},
      {Caller::kCapitalAdmin, "Unauthorized"},
  };
  for (const Route& route : kGuarded) {
    for (const auto& refusal : refusals) {
      // A body that the endpoint would accept: the refusal comes first all the same.
      Check({"refused", Data::kStocked, route.method, std::string(route.target), refusal.caller,
             R"({"title":"t","user_id":"1","username":"u"})", 401, Err(refusal.text)});
    }
    // This token is valid, so only the role can refuse it. The same caller gets 200 on the list
    // and get routes in the tests below.
    if (route.admin_only) {
      Check({"user on an admin route", Data::kStocked, route.method, std::string(route.target),
             Caller::kUser, "{}", 401, Err("Unauthorized")});
    }
  }
}

TEST(Routes, TodoEndpointsAnswerWithTheStoresTexts) {
  const std::string all = "[" + std::string(kItem1) + "," + std::string(kItem2) + "]";
  // The id follows the two stocked items, and the time is a fixed one that the store supplies. The
  // "99" and the 2024 time in the request must not show up here.
  const std::string created =
      R"({"id":"3","title":"t","description":"d","completed":true,"user_id":"1",)"
      R"("created_at":"2026-03-04T05:06:07Z","updated_at":"2026-03-04T05:06:07Z"})";
  // The stored title survives the empty one sent. "completed" turns from true to false because the
  // body leaves it out. The creation time keeps its fraction and offset, and only "updated_at"
  // moves.
  const std::string updated =
      R"({"id":"1","title":"a\u003cb\u0026c","description":"new","completed":false,)"
      R"("user_id":"1","created_at":"2025-01-02T03:04:05.12+07:00",)"
      R"("updated_at":"2026-03-04T05:07:00Z"})";
  // An item of another owner and an item that does not exist give the same text, since the update
  // matches on id and owner together. Deleting matches on the id alone.
  const std::string no_rows = Err("failed to update todo: no rows in result set");
  const std::string deleted = R"({"message":"Todo deleted successfully"})";
  const std::string down(kDownCause);
  // Ids are integer keys to the store: "002" finds item 2, and "4%32" decodes to "42" before the
  // lookup. A body is read up to the end of its first JSON value, so text after it does no harm,
  // while an empty or cut body gives 400 before the store is asked.
  const Row rows[] = {
      {"list", Data::kStocked, "GET", "/api/v1/todos", Caller::kUser, "", 200, all},
      {"list, query ignored", Data::kStocked, "GET", "/api/v1/todos?limit=5", Caller::kAdmin, "",
       200, all},
      {"empty list is null", Data::kEmpty, "GET", "/api/v1/todos", Caller::kUser, "", 200, "null"},
      {"list fails", Data::kDown, "GET", "/api/v1/todos", Caller::kUser, "", 500,
       Err("failed to retrieve list of todos: " + down)},

      {"get", Data::kStocked, "GET", "/api/v1/todos/1", Caller::kUser, "", 200,
       std::string(kItem1)},
      {"get, leading zeros", Data::kStocked, "GET", "/api/v1/todos/002", Caller::kAdmin, "", 200,
       std::string(kItem2)},
      {"get missing", Data::kStocked, "GET", "/api/v1/todos/42", Caller::kUser, "", 500,
       Err("todo with id 42 not found")},
      {"get, id decoded", Data::kStocked, "GET", "/api/v1/todos/4%32", Caller::kUser, "", 500,
       Err("todo with id 42 not found")},
      {"get, id no key", Data::kStocked, "GET", "/api/v1/todos/abc", Caller::kUser, "", 500,
       Err("failed to get todo by id: " + NotAKey("abc"))},
      {"get fails", Data::kDown, "GET", "/api/v1/todos/1", Caller::kUser, "", 500,
       Err("failed to get todo by id: " + down)},

      // The store's id and times replace the body's; "completed" is as sent.
      {"create", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin,
       R"({"id":"99","title":"t","description":"d","user_id":"1","completed":true,)"
       R"("created_at":"2024-01-02T03:04:05Z"})",
       201, created},
      {"create, trailing text", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin,
       R"({"title":"t","description":"d","user_id":"1","completed":true} trailing)", 201, created},
      {"create without owner", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin,
       R"({"title":"t"})", 500, Err("failed to create todo: " + NotAKey(""))},
      {"create, empty body", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin, "", 400,
       Err("EOF")},
      {"create, cut body", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin, "{", 400,
       Err("unexpected EOF")},
      {"create, bad key", Data::kStocked, "POST", "/api/v1/todos", Caller::kAdmin, "{x", 400,
       Err("invalid character 'x' looking for beginning of object key string")},
      {"create fails", Data::kDown, "POST", "/api/v1/todos", Caller::kAdmin, R"({"user_id":"1"})",
       500, Err("failed to create todo: " + down)},

      // An empty title keeps the stored one; "completed" is always written.
      {"update", Data::kStocked, "PUT", "/api/v1/todos/1", Caller::kAdmin,
       R"({"title":"","description":"new","user_id":"1"})", 200, updated},
      {"update, other owner", Data::kStocked, "PUT", "/api/v1/todos/1", Caller::kAdmin,
       R"({"title":"x","user_id":"2"})", 500, no_rows},
      {"update missing", Data::kStocked, "PUT", "/api/v1/todos/9", Caller::kAdmin,
       R"({"user_id":"1"})", 500, no_rows},
      {"update, empty body", Data::kStocked, "PUT", "/api/v1/todos/1", Caller::kAdmin, "", 400,
       Err("EOF")},
      // null reads as an empty record, whose empty owner is no key.
      {"update, null body", Data::kStocked, "PUT", "/api/v1/todos/1", Caller::kAdmin, "null", 500,
       Err("failed to update todo: " + NotAKey(""))},
      {"update fails", Data::kDown, "PUT", "/api/v1/todos/1", Caller::kAdmin, R"({"user_id":"1"})",
       500, Err("failed to update todo: " + down)},

      // Any administrator deletes any item.
      {"delete", Data::kStocked, "DELETE", "/api/v1/todos/2", Caller::kAdmin, "", 200, deleted},
      {"delete missing", Data::kStocked, "DELETE", "/api/v1/todos/5", Caller::kAdmin, "", 500,
       Err("todo with id 5 not found")},
      {"delete fails", Data::kDown, "DELETE", "/api/v1/todos/1", Caller::kAdmin, "", 500,
       Err("failed to delete todo: " + down)},
  };
  for (const Row& row : rows) Check(row);
}

TEST(Routes, UserEndpointsAnswerFailuresWithTheirOwnFixedTexts) {
  const std::string both = "[" + std::string(kAdminJson) + "," + std::string(kAliceJson) + "]";
  const std::string alice(kAliceJson);
  const std::string create_failed = Err("Failed to create user");
  const std::string by_id_failed = Err("Failed to get user by ID");
  // Ids are read as numbers and cut to 32 bits: 4294967298 is 2^32 + 2, whose low 32 bits are 2,
  // so it finds alice, as "+2" and "0002" do. Keys in a body match without regard to case
  // ("USERNAME"), and unknown ones such as "extra" are ignored. The 73-byte password is one over
  // the limit of 72.
  const Row rows[] = {
      // The password comes back hashed; the role is stored as sent, whatever it is.
      {"create", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin,
       R"({"username":"carol","password":"pw2","role":"user"})", 201,
       R"({"username":"carol","password":"hashed:pw2","role":"user"})"},
      {"create with id, no role", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin,
       R"({"id":"77","USERNAME":"dave","Password":"x","extra":{"a":[1]}})", 201,
       R"({"id":"77","username":"dave","password":"hashed:x","role":""})"},
      {"create, name taken", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin,
       R"({"username":"alice","password":"x","role":"user"})", 500, create_failed},
      {"create, password too long", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin,
       R"({"username":"erin","password":")" + std::string(73, 'p') + R"("})", 500, create_failed},
      {"create, empty body", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin, "", 400,
       Err("EOF")},
      {"create fails", Data::kDown, "POST", "/api/v1/users", Caller::kAdmin,
       R"({"username":"carol","password":"pw2"})", 500, create_failed},

      {"list", Data::kStocked, "GET", "/api/v1/users", Caller::kUser, "", 200, both},
      {"empty list", Data::kEmpty, "GET", "/api/v1/users", Caller::kAdmin, "", 200,
       R"({"message":"List user empty"})"},
      {"list fails", Data::kDown, "GET", "/api/v1/users", Caller::kUser, "", 500,
       Err("Failed to retrieve data users")},

      {"get", Data::kStocked, "GET", "/api/v1/users/1", Caller::kUser, "", 200,
       std::string(kAdminJson)},
      {"get, plus sign", Data::kStocked, "GET", "/api/v1/users/+2", Caller::kUser, "", 200, alice},
      {"get, leading zeros", Data::kStocked, "GET", "/api/v1/users/0002", Caller::kUser, "", 200,
       alice},
      {"get, low 32 bits", Data::kStocked, "GET", "/api/v1/users/4294967298", Caller::kAdmin, "",
       200, alice},
      {"get missing", Data::kStocked, "GET", "/api/v1/users/3", Caller::kUser, "", 500,
       by_id_failed},
      {"get, no number", Data::kStocked, "GET", "/api/v1/users/abc", Caller::kUser, "", 500,
       by_id_failed},
      {"get fails", Data::kDown, "GET", "/api/v1/users/1", Caller::kUser, "", 500, by_id_failed},
  };
  for (const Row& row : rows) Check(row);
}

// Where an answer gives a fixed text in place of the store's, the store's text goes to the JSON
// request log as the cause, and the answer stays exactly as it is without JSON logs.
TEST(Routes, FixedTextsKeepTheirCauseForTheJsonLog) {
  const std::string down_create = "failed to create user: " + std::string(kDownCause);
  // Each case is a full row plus the cause its log line must hold. An empty cause demands that the
  // key is absent, not that it is present with an empty value.
  const struct {
    Row row;
    std::string cause;  // empty: none
  } cases[] = {
      {{"create fails", Data::kDown, "POST", "/api/v1/users", Caller::kAdmin,
        R"({"username":"carol","password":"pw2"})", 500, Err("Failed to create user")},
       down_create},
      {{"create, password too long", Data::kStocked, "POST", "/api/v1/users", Caller::kAdmin,
        R"({"username":"erin","password":")" + std::string(73, 'p') + R"("})", 500,
        Err("Failed to create user")},
       "bcrypt: password length exceeds 72 bytes"},
      {{"list fails", Data::kDown, "GET", "/api/v1/users", Caller::kUser, "", 500,
        Err("Failed to retrieve data users")},
       "failed to retrieve list user"},
      {{"get missing", Data::kStocked, "GET", "/api/v1/users/3", Caller::kUser, "", 500,
        Err("Failed to get user by ID")},
       "failed to get user by ID"},
      {{"login, database down", Data::kDown, "POST", "/api/v1/login", Caller::kNobody,
        R"({"username":"admin","password":"pw"})", 401, ErrorBody("invalid username")},
       "failed to get user by username: " + std::string(kDownCause)},
      {{"login, unknown name", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
        R"({"username":"nobody","password":"pw"})", 401, ErrorBody("invalid username")},
       "failed to get user by username: no rows in result set"},
      {{"login, wrong password", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
        R"({"username":"admin","password":"nope"})", 401, ErrorBody("invalid password")},
       ""},
      {{"a todo text is the answer itself", Data::kDown, "GET", "/api/v1/todos/1", Caller::kUser,
        "", 500, Err("failed to get todo by id: " + std::string(kDownCause))},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name);
    // The format is switched before the request and back right after the capture ends. It is
    // global, so it must be text again before the ASSERTs below, which leave the test on failure
    // and would otherwise leave JSON logs on for the tests that follow.
    SetLogFormat(LogFormat::kJson);
    web::OutputCapture out(1);
    // Check compares the answer with the same expectations as without JSON logs, and it uses only
    // EXPECTs, so a mismatch cannot skip the reset of the format.
    Check(c.row);
    const std::string text = out.Stop();
    SetLogFormat(LogFormat::kText);
    const std::vector<test::JsonObject> lines = test::JsonLines(text);
    // One request must write exactly one line. The check has to be an ASSERT, because front() on
    // an empty list is undefined.
    ASSERT_EQ(lines.size(), 1u) << text;
    const test::JsonObject& line = lines.front();
    EXPECT_EQ(line.at("status").text, std::to_string(c.row.status));
    auto cause = line.find("cause");
    if (c.cause.empty()) {
      EXPECT_EQ(cause, line.end()) << text;
    } else {
      // Ends the test before the next line would dereference the end iterator.
      ASSERT_NE(cause, line.end()) << text;
      EXPECT_EQ(cause->second.text, c.cause);
    }
  }
}

// Both endpoints take no token and write errors under "error". An unknown name and a database that
// is down give the same 401, and anything wrong with the body gives one fixed 400 in place of the
// parser's text.
TEST(Routes, LoginAndRegistrationAnswerUnderErrorWithoutAToken) {
  const std::string invalid_body = ErrorBody("Invalid request body");
  const std::string invalid_username = ErrorBody("invalid username");
  const std::string registered = R"({"username":"bob","password":"hashed:pw","role":"user"})";
  // The two long passwords sit on either side of the limit: 72 bytes are hashed and answered with
  // 201, 73 give 500. Unlike user creation, registration passes on the hasher's and the store's
  // own text.
  const Row rows[] = {
      {"wrong password", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
       R"({"username":"alice","password":"wrong"})", 401, ErrorBody("invalid password")},
      {"unknown name", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
       R"({"username":"nobody","password":"pw"})", 401, invalid_username},
      {"empty object", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody, "{}", 401,
       invalid_username},
      {"lookup fails", Data::kDown, "POST", "/api/v1/login", Caller::kNobody,
       R"({"username":"admin","password":"pw"})", 401, invalid_username},
      {"login, empty body", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody, "", 400,
       invalid_body},
      {"login, number as name", Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
       R"({"username":5})", 400, invalid_body},

      // The role is always "user"; an id in the body is echoed, none is added.
      {"register", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody,
       R"({"username":"bob","password":"pw","role":"admin"})", 201, registered},
      {"register with id", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody,
       R"({"id":"77","username":"bob","password":"pw"})", 201,
       R"({"id":"77","username":"bob","password":"hashed:pw","role":"user"})"},
      {"register, 72 bytes", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody,
       R"({"username":"bob","password":")" + std::string(72, 'p') + R"("})", 201,
       R"({"username":"bob","password":"hashed:)" + std::string(72, 'p') + R"(","role":"user"})"},
      {"register, 73 bytes", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody,
       R"({"username":"bob","password":")" + std::string(73, 'p') + R"("})", 500,
       ErrorBody("failed to hash password: bcrypt: password length exceeds 72 bytes")},
      {"register, name taken", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody,
       R"({"username":"alice","password":"x"})", 500,
       ErrorBody(R"(failed to create user: ERROR: duplicate key value violates unique )"
                 R"(constraint \"mst_user_username_key\" (SQLSTATE 23505))")},
      {"register, bad key", Data::kStocked, "POST", "/api/v1/register", Caller::kNobody, "{x", 400,
       invalid_body},
      {"register fails", Data::kDown, "POST", "/api/v1/register", Caller::kNobody,
       R"({"username":"bob","password":"pw"})", 500,
       ErrorBody("failed to create user: " + std::string(kDownCause))},
      // Not guarded: a refused token changes nothing.
      {"register, expired token", Data::kStocked, "POST", "/api/v1/register", Caller::kExpired,
       R"({"username":"bob","password":"pw"})", 201, registered},
  };
  for (const Row& row : rows) Check(row);
}

TEST(Routes, LoginIssuesATokenOfTheStoredAccountThatOpensTheGuardedRoutes) {
  // The request's id and role play no part.
  auto before = ServiceTokens()->CreateToken(Holder("2", "user"));
  // The body claims id "1" and role "admin", but the token must be that of the stored account, id
  // "2" and role "user". Comparing it with tokens made for that account proves this without
  // decoding it.
  const Answer answer =
      Serve(Data::kStocked, "POST", "/api/v1/login", Caller::kNobody,
            R"({"username":"alice","password":"secret","id":"1","role":"admin"})");
  auto after = ServiceTokens()->CreateToken(Holder("2", "user"));
  // Both results are dereferenced below, so the test must stop here if either token could not be
  // made.
  ASSERT_TRUE(before && after);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, kJson);
  // Issued within the same second as one of the two made here, it is one of them to the byte.
  EXPECT_TRUE(answer.body == R"({"token":")" + *before + R"("})" ||
              answer.body == R"({"token":")" + *after + R"("})")
      << answer.body;

  // {"token":" is 10 characters and the closing "} is 2, so the token is everything between them,
  // 12 characters less than the body.
  const std::string token = answer.body.substr(10, answer.body.size() - 12);
  // Serve accepts only the fixed callers, so the request with the fresh token is built by hand and
  // the raw output is checked at both ends.
  const std::string out = web::ServeBytes(
      App(Data::kStocked).router(),
      test_http::BuildRequest("GET", "/api/v1/users/2", {{"Authorization", "Bearer " + token}}));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_TRUE(out.ends_with(kAliceJson)) << out;
}

// Header fields may also follow the last chunk of a chunked body. The token used here is a good
// one, so if such a field were merged into the headers, the two trailer cases would get 200.
TEST(Routes, AnAuthorizationInAChunkedTrailerNeverAuthorises) {
  const std::string token = "Bearer " + TokenOf(*ServiceTokens(), "1", "admin");
  // Ends after a complete header line and without the blank line, so that a case can either add
  // one more header or close the head itself.
  const std::string head =
      "GET /api/v1/users/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  // The first case is the control: the same token in the head gets 200, which shows that the token
  // and the chunked form are accepted. In the others it comes after the "0" chunk, once with no
  // header at all and once with an empty one that the trailer must not fill.
  const struct {
    std::string name;
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"the header itself", head + "Authorization: " + token + "\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      {"only a trailer", head + "\r\n0\r\nAuthorization: " + token + "\r\n\r\n", "HTTP/1.1 401 "},
      {"an empty header and a trailer",
       head + "Authorization: \r\n\r\n1\r\nx\r\n0\r\nAuthorization: " + token + "\r\n\r\n",
       "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = web::ServeBytes(App(Data::kStocked).router(), c.request);
    EXPECT_TRUE(out.starts_with(c.answer_start)) << out;
  }
}

// Callers without a token get redirects and 404s here instead of 401, so the chain with access
// control runs only for a route that matched.
TEST(Routes, TheRouterAnswersMissesAndRedirectsBeforeAnyAccessControl) {
  const std::string not_found = "404 page not found";
  const Row rows[] = {
      {"redirect GET", Data::kStocked, "GET", "/api/v1/users/", Caller::kNobody, "", 301,
       "<a href=\"/api/v1/users\">Moved Permanently</a>.\n\n"},
      {"redirect PUT", Data::kStocked, "PUT", "/api/v1/todos/3/", Caller::kNobody, "", 307, ""},
      {"no such method", Data::kStocked, "PATCH", "/api/v1/todos/3", Caller::kAdmin, "", 404,
       not_found},
      {"wrong method", Data::kStocked, "GET", "/api/v1/login", Caller::kNobody, "", 404, not_found},
      {"case counts", Data::kStocked, "GET", "/api/v1/Todos", Caller::kAdmin, "", 404, not_found},
      {"no id", Data::kStocked, "DELETE", "/api/v1/todos/", Caller::kAdmin, "", 404, not_found},
  };
  for (const Row& row : rows) Check(row);
}

}  // namespace
}  // namespace tarnwick
