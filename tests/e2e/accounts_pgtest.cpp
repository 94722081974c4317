// Registration, login, access control and the user endpoints, over HTTP.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "service_fixture.h"

namespace tarnwick::e2e {
namespace {

// Shared by the tests that build their own claims; TokenFor spells out the same header for
// ordinary tokens.
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";
// The view covers a whole string literal, so it is null-terminated and .data() can initialise the
// std::string fields in the case table below.
constexpr std::string_view kMissingHeader =
    R"({"err":"Key: 'authHeader.Authorization' Error:Field validation for 'Authorization' failed on the 'required' tag"})";

// SetUp empties both tables and restarts their ids before each test, so a test has to create every
// account it relies on, and the first one gets id 1.
class AccountsTest : public ServiceTest {};

TEST_F(AccountsTest, RegisterStoresAPlainUserWithAHashAndLoginIssuesAToken) {
  HttpResponse registered =
      Call("POST", "/api/v1/register", R"({"username":"ann","password":"s3cret","role":"admin"})");
  EXPECT_EQ(registered.status, 201);
  EXPECT_EQ(registered.Header("Content-Type"), "application/json; charset=utf-8");
  // No "id" (none was sent), the stored hash, and the role forced to "user".
  EXPECT_TRUE(std::regex_match(
      registered.body,
      std::regex(
          R"re(\{"username":"ann","password":"\$2a\$10\$[./A-Za-z0-9]{53}","role":"user"\})re")))
      << registered.body;
  // Reads the row itself, so the forced role and the hashing are proved for what was stored as
  // well as for the response.
  auto stored = db().Query("SELECT role, password FROM mst_user WHERE username = 'ann'");
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0][0], "user");
  EXPECT_NE(stored[0][1], "s3cret");

  std::string token = Login("ann", "s3cret");
  // The comparison stops at the first dot: the header segment is fixed text, while the claims and
  // signature after it are not pinned.
  EXPECT_TRUE(token.starts_with("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.")) << token;
  // The token works on a guarded route, with the stored role.
  EXPECT_EQ(Call("GET", "/api/v1/users", {}, token).status, 200);
  // Same path and token as the accepted GET above. Access depends on the method as well, and role
  // "user" may list users but not create them.
  EXPECT_EQ(Call("POST", "/api/v1/users", R"({"username":"x"})", token).body,
            R"({"err":"Unauthorized"})");
}

TEST_F(AccountsTest, RegistrationEchoesTheSentIdAndRefusesWhatCannotBeStored) {
  // The group spans the whole expected prefix, and Capture returns an empty string when nothing
  // matches, so a wrong body shows up as an ordinary inequality. The hash that follows is left out
  // because it is salted. The account "bo" made here is also needed by the "taken name" case and
  // the final count.
  EXPECT_EQ(
      Capture(
          Call("POST", "/api/v1/register", R"({"id":"77","username":"bo","password":"p"})").body,
          R"re(^(\{"id":"77","username":"bo",))re"),
      R"({"id":"77","username":"bo",)");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string response_prefix;
  };
  // 73 bytes is one more than the 72 that bcrypt accepts, which makes that case the smallest
  // password to be refused for its length.
  const Case cases[] = {
      {"empty body", "", 400, R"({"error":"Invalid request body"})"},
      {"number as name", R"({"username":5})", 400, R"({"error":"Invalid request body"})"},
      {"73-byte password", R"({"username":"long","password":")" + std::string(73, 'a') + R"("})",
       500, R"({"error":"failed to hash password: bcrypt: password length exceeds 72 bytes"})"},
      {"taken name", R"({"username":"bo","password":"q"})", 500,
       R"({"error":"failed to create user: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = Call("POST", "/api/v1/register", c.body);
    EXPECT_EQ(response.status, c.status);
    // Compares the start only, because the "taken name" answer goes on with further error text
    // that is not fixed here.
    EXPECT_TRUE(response.body.starts_with(c.response_prefix)) << response.body;
  }
  // The one row is "bo" from the first request; none of the refused requests may leave another
  // behind.
  EXPECT_EQ(db().Query("SELECT count(*) FROM mst_user")[0][0], "1");
}

TEST_F(AccountsTest, LoginAnswers) {
  // Exactly at the bcrypt limit, so it can still be hashed. The login below offers 80 bytes (72
  // plus the 8 of "and more") and has to succeed, since Login throws on any other outcome.
  std::string password72(72, 'p');
  AddAccount("cy", password72, "user");
  AddAccount("plain", "clear-text", "user");
  // AddAccount always hashes, so the clear text has to be put in afterwards with direct SQL.
  db().ExecSql("UPDATE mst_user SET password = 'clear-text' WHERE username = 'plain'");

  // Only the first 72 bytes of an offered password count.
  Login("cy", password72 + "and more");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string response;
  };
  // An unknown name and a wrong password get different messages. "{}" ends as an unknown name, not
  // as a bad request, so absent fields pass the body parsing. In the last case the offered
  // password equals the stored text and is still refused, because a stored value counts only as a
  // bcrypt hash.
  const Case cases[] = {
      {"empty body", "", 400, R"({"error":"Invalid request body"})"},
      {"number as name", R"({"username":1})", 400, R"({"error":"Invalid request body"})"},
      {"no such account", R"({"username":"nobody","password":"x"})", 401,
       R"({"error":"invalid username"})"},
      {"empty object", "{}", 401, R"({"error":"invalid username"})"},
      {"wrong password", R"({"username":"cy","password":"x"})", 401,
       R"({"error":"invalid password"})"},
      {"stored clear text", R"({"username":"plain","password":"clear-text"})", 401,
       R"({"error":"invalid password"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = Call("POST", "/api/v1/login", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.response);
  }
}

// Registration sets no minimum length for either field, and the empty name then works like any
// other at login. The admin tool differs: it refuses an empty username, as the last test here
// shows.
TEST_F(AccountsTest, EmptyNameAndPasswordCanRegisterAndLogIn) {
  EXPECT_EQ(Call("POST", "/api/v1/register", R"({"username":"","password":""})").status, 201);
  Login("", "");
}

TEST_F(AccountsTest, AccessControlRefusals) {
  // The user table is empty in this test. The refusals below come from the header and the token's
  // claims, not from a stored account.
  std::string user_token = TokenFor("1", "user");
  long long now = static_cast<long long>(std::time(nullptr));
  // One second in the past is enough to be expired. The token is signed with the default key and
  // claims the admin role, so expiry is what remains to refuse it.
  std::string expired = SignToken(
      kHs256Header, R"({"exp":)" + std::to_string(now - 1) + R"(,"UserId":"1","Role":"admin"})");
  // Well formed and claiming the admin role, but signed with a different key, so the answer must
  // come from the signature check.
  std::string other_key = SignToken(kHs256Header, R"({"UserId":"1","Role":"admin"})", "other key");
  struct Case {
    std::string name;
    HeaderList headers;
    std::string target;
    std::string body;
  };
  // The header is judged in stages: present and not empty, then the exact, case-sensitive "Bearer
  // " prefix, then the token, then the role. With two Authorization headers the first one decides,
  // even when the second is good. With two spaces, the second stays in front of the token and
  // fails to decode at byte 0. Roles are case-sensitive too, so "Admin" is not "admin".
  const Case cases[] = {
      {"no header", {}, "/api/v1/users", kMissingHeader.data()},
      {"empty header", {{"Authorization", ""}}, "/api/v1/users", kMissingHeader.data()},
      {"first header empty",
       {{"Authorization", ""}, {"Authorization", "Bearer " + user_token}},
       "/api/v1/users",
       kMissingHeader.data()},
      {"basic",
       {{"Authorization", "Basic abc"}},
       "/api/v1/users",
       R"({"err":"invalid token format"})"},
      {"lower-case bearer",
       {{"Authorization", "bearer " + user_token}},
       "/api/v1/users",
       R"({"err":"invalid token format"})"},
      {"bearer alone",
       {{"Authorization", "Bearer "}},
       "/api/v1/users",
       R"({"err":"invalid token format"})"},
      {"no dots",
       {{"Authorization", "Bearer abc"}},
       "/api/v1/users",
       R"({"err":"token is malformed: token contains an invalid number of segments"})"},
      {"two spaces",
       {{"Authorization", "Bearer  " + user_token}},
       "/api/v1/users",
       R"({"err":"token is malformed: could not base64 decode header: illegal base64 data at input byte 0"})"},
      {"expired",
       {{"Authorization", "Bearer " + expired}},
       "/api/v1/users",
       R"({"err":"token has invalid claims: token is expired"})"},
      {"other key",
       {{"Authorization", "Bearer " + other_key}},
       "/api/v1/users",
       R"({"err":"token signature is invalid: signature is invalid"})"},
      {"role not admitted",
       {{"Authorization", "Bearer " + user_token}},
       "/api/v1/todos",
       R"({"err":"Unauthorized"})"},
      {"capitalised role",
       {{"Authorization", "Bearer " + TokenFor("1", "Admin")}},
       "/api/v1/users",
       R"({"err":"Unauthorized"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string method = c.target == "/api/v1/todos" ? "POST" : "GET";
    // Call cannot produce these headers: it sends either no Authorization field or a single one
    // starting with "Bearer ".
    HttpResponse response = CallWithHeaders(method, c.target, c.headers, "{}");
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(db().Query("SELECT count(*) FROM mst_todos")[0][0], "0");
}

// Tokens far larger than any issued one: a forged one that still fits in a header field reaches
// the verification and fails there; one of 1 MiB is refused with the header itself. Neither
// creates anything.
TEST_F(AccountsTest, HugeBearerTokensNeverGetThrough) {
  // Base64 turns 3 bytes into 4 characters, so 44 KiB (45056 bytes) of padding becomes about 60075
  // characters, and the whole token is a little larger.
  const std::string pad(44 * 1024, 'p');
  const std::string forged = SignToken(
      kHs256Header, R"({"UserId":"1","Role":"admin","pad":")" + pad + R"("})", "other key");
  // Keeps the three-segment shape of a real token. 43 is the unpadded base64url length of a
  // 32-byte SHA-256 MAC: ten groups of 4 characters for 30 bytes, then 3 for the last 2.
  const std::string mebibyte = std::string(1 << 20, 'A') + ".e30." + std::string(43, 'A');
  const struct {
    std::string name;
    std::string token;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"forged, 60 KiB", forged, 401,
       R"({"err":"token signature is invalid: signature is invalid"})"},
      {"1 MiB", mebibyte, 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the client directly because Call throws when a request fails, and here a failed send is
    // acceptable. Each case gets a new connection, as the server may close the previous one.
    auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port()));
    ASSERT_TRUE(client) << client.error().message;
    // The server may answer and close before it has read the whole request.
    (void)client->Send(test_http::BuildRequest("POST", "/api/v1/todos",
                                               {{"Authorization", "Bearer " + c.token}},
                                               R"({"title":"x","description":"y","user_id":"1"})"));
    // Read whatever the send returned: an early refusal can already be waiting even though the
    // request was not fully written.
    auto response = client->ReadResponse();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
  }
  EXPECT_EQ(db().Query("SELECT count(*) FROM mst_todos")[0][0], "0");
}

TEST_F(AccountsTest, AdministratorsCreateUsersWithAnyRole) {
  // No account with id 1 exists yet; the admin role in the signed claims is enough to pass.
  std::string admin = TokenFor("1", "admin");
  HttpResponse created =
      Call("POST", "/api/v1/users", R"({"username":"dee","password":"pw","role":"user"})", admin);
  EXPECT_EQ(created.status, 201);
  EXPECT_TRUE(std::regex_match(
      created.body,
      std::regex(
          R"re(\{"username":"dee","password":"\$2a\$10\$[./A-Za-z0-9]{53}","role":"user"\})re")))
      << created.body;
  Login("dee", "pw");

  // Leaving the role out is not an error here: it is stored as an empty string. Compared by its
  // ending because the hash before it varies.
  HttpResponse odd = Call("POST", "/api/v1/users", R"({"username":"eve","password":"pw"})", admin);
  EXPECT_EQ(odd.status, 201);
  EXPECT_TRUE(odd.body.ends_with(R"(,"role":""})")) << odd.body;
  // Such an account logs in but no guarded route admits it.
  EXPECT_EQ(Call("GET", "/api/v1/users", {}, Login("eve", "pw")).body, R"({"err":"Unauthorized"})");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string prefix;
  };
  // This endpoint reports under "err", where registration uses "error". It also gives the same
  // text for a taken name and an overlong password, while registration names the cause. "taken
  // name" relies on "dee" created above.
  const Case cases[] = {
      {"empty body", "", 400, R"({"err":"EOF"})"},
      {"number as name", R"({"username":5})", 400, R"({"err":"json: cannot unmarshal number)"},
      {"taken name", R"({"username":"dee","password":"x"})", 500,
       R"({"err":"Failed to create user"})"},
      {"73-byte password", R"({"username":"fay","password":")" + std::string(73, 'a') + R"("})",
       500, R"({"err":"Failed to create user"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = Call("POST", "/api/v1/users", c.body, admin);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.body.starts_with(c.prefix)) << response.body;
  }
}

TEST_F(AccountsTest, ListingAndReadingUsers) {
  // A token stays valid for an account that is not (or no longer) stored.
  std::string reader = TokenFor("9", "user");
  // With no users the answer is an object with a message, not an empty array.
  EXPECT_EQ(Call("GET", "/api/v1/users", {}, reader).body, R"({"message":"List user empty"})");

  // These get ids 1 and 2 because SetUp restarts the sequence. The exact list below also pins
  // their order and the absence of any password field.
  AddAccount("gil", "x", "admin");
  AddAccount("hal", "y", "user");
  HttpResponse list = Call("GET", "/api/v1/users", {}, reader);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(
      list.body,
      R"([{"id":"1","username":"gil","role":"admin"},{"id":"2","username":"hal","role":"user"}])");

  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  const std::string first = R"({"id":"1","username":"gil","role":"admin"})";
  const std::string missing = R"({"err":"Failed to get user by ID"})";
  // Ids are read as numbers, so a plus sign and leading zeros still mean 1. 4294967297 is 2^32 + 1
  // and is cut to 32 bits, which leaves 1. The 20-digit value does not fit in 64 bits and fails.
  // Malformed ids get the same 500 as ids without a user.
  const Case cases[] = {
      {"1", 200, first},
      {"+1", 200, first},
      {"0001", 200, first},
      {"4294967297", 200, first},
      {"2", 200, R"({"id":"2","username":"hal","role":"user"})"},
      {"-1", 500, missing},
      {"abc", 500, missing},
      {"1.5", 500, missing},
      {"99999999999999999999", 500, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    HttpResponse response = Call("GET", "/api/v1/users/" + c.id, {}, reader);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(AccountsTest, AdminToolCreatesAnAdministratorWhoCanCreateUsers) {
  const char* binary = std::getenv("TARNWICK_BINARY");
  ASSERT_NE(binary, nullptr);
  // The admin tool is expected beside the server binary, under the same name with "-admin"
  // appended.
  std::string admin_binary = std::string(binary) + "-admin";
  test::ScopedTempDir dir;
  const db::ConnectionSettings& settings = db().settings();
  // Points the tool at the database the running server uses, so an account it creates can log in
  // over HTTP. The signature key differs in purpose only: the tokens below are issued by the
  // server, from its own .env.
  dir.WriteFile(".env", "DB_HOST=" + settings.host + "\nDB_PORT=" + settings.port +
                            "\nDB_NAME=" + settings.dbname + "\nDB_USER=" + settings.user +
                            "\nDB_PASSWORD='" + settings.password + "'\nJWT_SIGNATURE_KEY=k\n");
  // The tool must drop the line end, since the login below succeeds with "root-pw" alone.
  dir.WriteFile("password.txt", "root-pw\n");
  auto run = [&](std::vector<std::string> args) {
    // The shell is there to feed the password file to standard input. The word after the script
    // becomes $0, here the tool's path, and the appended arguments become "$@", so nothing needs
    // quoting and an empty username survives as an empty argument. exec replaces the shell, so the
    // exit status is the tool's own.
    test::ProcessOptions options{.binary = "/bin/sh",
                                 .args = {"-c", "exec \"$0\" \"$@\" < password.txt", admin_binary},
                                 .working_dir = dir.path(),
                                 .environment = test::BaseEnvironment()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto child = test::ChildProcess::Start(options);
    // Throws because the lambda returns a value, and the ASSERT macros work only in functions
    // returning void.
    if (!child) throw std::runtime_error(child.error().message);
    test::ExitStatus status = child->WaitForExit(std::chrono::seconds(30));
    return std::make_pair(status.code.value_or(-1), child->Stdout() + child->Stderr());
  };

  auto [code, output] = run({"create-user", "--username", "root", "--role", "admin"});
  EXPECT_EQ(code, 0) << output;
  // Neither the clear password nor the start of its bcrypt hash may show up in what the tool
  // prints on either stream.
  EXPECT_EQ(output.find("root-pw"), std::string::npos);
  EXPECT_EQ(output.find("$2a$"), std::string::npos);
  std::string token = Login("root", "root-pw");
  EXPECT_EQ(
      Call("POST", "/api/v1/users", R"({"username":"new","password":"n","role":"user"})", token)
          .status,
      201);

  // The same name a second time collides with the account created above, so the tool must fail and
  // say so.
  auto [taken_code, taken_output] = run({"create-user", "--username", "root", "--role", "admin"});
  EXPECT_NE(taken_code, 0);
  EXPECT_NE(taken_output.find("failed to create user"), std::string::npos) << taken_output;
  auto [empty_code, empty_output] = run({"create-user", "--username", "", "--role", "admin"});
  EXPECT_NE(empty_code, 0) << empty_output;
}

}  // namespace
}  // namespace tarnwick::e2e
