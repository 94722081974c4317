#include "service_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>

#include "utils/crypto/bcrypt.h"

namespace tarnwick::e2e {
namespace {

// Encodes with the URL-safe alphabet and without "=" padding, as JWT segments require. One
// leftover byte gives 2 characters and two give 3, with the missing low bits as zero: "f" (0x66)
// yields indexes 25 and 32, so "Zg".
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended, which would set the bits of
    // their neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    for (int shift : {18, 12}) out.push_back(kAlphabet[(v >> shift) & 63]);
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

}  // namespace

// The MAC covers the encoded header and claims joined by a dot, not the raw JSON. Neither part is
// checked, so tests can sign any claims, or pass a different key to get a bad signature.
std::string SignToken(std::string_view header_json, std::string_view claims_json,
                      std::string_view key) {
  std::string input = Base64Url(header_json) + "." + Base64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  // The length is passed explicitly because the MAC is binary and may contain zero bytes.
  return input + "." + Base64Url(std::string_view(reinterpret_cast<char*>(mac), length));
}

// Makes a token valid for one hour without looking up an account, so the id need not exist. Both
// arguments go into the JSON unescaped and must not contain quotes or backslashes.
std::string TokenFor(std::string_view user_id, std::string_view role) {
  long long exp = static_cast<long long>(std::time(nullptr)) + 3600;
  std::string claims = "{\"iss\":\"Brindlecap\",\"exp\":" + std::to_string(exp) + ",\"UserId\":\"" +
                       std::string(user_id) + "\",\"Role\":\"" + std::string(role) + "\"}";
  return SignToken(R"({"alg":"HS256","typ":"JWT"})", claims);
}

std::unique_ptr<test_support::TestDatabase> ServiceTest::database_;
std::unique_ptr<test::ScopedTempDir> ServiceTest::workdir_;
std::unique_ptr<test::ChildProcess> ServiceTest::server_;
int ServiceTest::port_ = 0;

std::unique_ptr<test::ChildProcess> StartServerProcess(const test_support::TestDatabase& database,
                                                       const test::ScopedTempDir& workdir, int port,
                                                       const test::Environment& extra) {
  const char* binary = std::getenv("TARNWICK_BINARY");
  if (binary == nullptr) throw std::runtime_error("TARNWICK_BINARY is not set");
  const db::ConnectionSettings& settings = database.settings();
  std::string dot_env = "DB_HOST=" + settings.host + "\nDB_PORT=" + settings.port +
                        "\nDB_NAME=" + settings.dbname + "\nDB_USER=" + settings.user +
                        "\nDB_PASSWORD='" + settings.password +
                        "'\nAPI_PORT=" + std::to_string(port) +
                        "\nJWT_SIGNATURE_KEY=" + std::string(kSigningKey) + "\n";
  for (const auto& [name, value] : extra) dot_env += name + "='" + value + "'\n";
  workdir.WriteFile(".env", dot_env);
  test::Environment env = test::BaseEnvironment();
  env["TARNWICK_MODE"] = "release";
  auto child = test::ChildProcess::Start(test::ProcessOptions{
      .binary = binary, .args = {}, .working_dir = workdir.path(), .environment = env});
  if (!child) throw std::runtime_error(child.error().message);
  auto server = std::make_unique<test::ChildProcess>(std::move(*child));
  if (!server->WaitForPort(port, std::chrono::seconds(20))) {
    throw std::runtime_error("the server did not open its port; stderr: " + server->Stderr());
  }
  return server;
}

void ServiceTest::StartServer(const test::Environment& extra) {
  database_ = std::make_unique<test_support::TestDatabase>();
  workdir_ = std::make_unique<test::ScopedTempDir>();
  auto port = test::FreePort();
  if (!port) throw std::runtime_error(port.error().message);
  port_ = *port;
  server_ = StartServerProcess(*database_, *workdir_, port_, extra);
}

// Stops the server before removing the directory it runs in and the database it uses. server_ is
// still null if setup threw before the start.
void ServiceTest::TearDownTestSuite() {
  if (server_) server_->Kill();
  server_.reset();
  workdir_.reset();
  database_.reset();
}

void ServiceTest::SetUp() {
  db().ExecSql("TRUNCATE mst_todo_idempotency, mst_todos, mst_user RESTART IDENTITY CASCADE");
}

// Opens a new connection for each request. Transport failures throw, whereas HTTP error statuses
// are returned for the test to check.
HttpResponse ServiceTest::CallWithHeaders(std::string_view method, std::string_view target,
                                          const HeaderList& headers, std::string_view body) {
  auto client = test_http::HttpClient::Connect(static_cast<std::uint16_t>(port_));
  if (!client) throw std::runtime_error(client.error().message);
  auto response = client->Request(method, target, headers, body);
  if (!response) throw std::runtime_error(response.error().message);
  return std::move(*response);
}

HttpResponse ServiceTest::Call(std::string_view method, std::string_view target,
                               std::string_view body, std::string_view token) {
  HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return CallWithHeaders(method, target, headers, body);
}

// Inserts directly, so a test can give an account any role without an admin token. Returns the new
// id as text.
std::string ServiceTest::AddAccount(std::string_view username, std::string_view password,
                                    std::string_view role) {
  auto hash = crypto::HashPasswordNow(password);
  if (!hash) throw std::runtime_error(hash.error().message);
  auto rows =
      db().Query("INSERT INTO mst_user (username, password, role) VALUES ($1, $2, $3) RETURNING id",
                 {std::string(username), *hash, std::string(role)});
  return *rows.at(0).at(0);
}

std::string ServiceTest::Login(std::string_view username, std::string_view password) {
  std::string body = R"({"username":")" + std::string(username) + R"(","password":")" +
                     std::string(password) + R"("})";
  HttpResponse response = Call("POST", "/api/v1/login", body);
  // The pattern is anchored at both ends, so a body with anything besides the token counts as a
  // failed login.
  std::string token = Capture(response.body, R"re(^\{"token":"([^"]+)"\}$)re");
  if (response.status != 200 || token.empty()) {
    throw std::runtime_error("login failed: " + std::to_string(response.status) + " " +
                             response.body);
  }
  return token;
}

// Returns the first group of the first match. No match and an empty group both give an empty
// string, so callers cannot tell them apart.
std::string Capture(std::string_view text, std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, std::regex(std::string(pattern)))) {
    return "";
  }
  return match[1].str();
}

}  // namespace tarnwick::e2e
