#pragma once

// The real server binary against a database of its own, driven over HTTP. One server per test
// suite; every test starts from empty tables.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/http/http_client.h"
#include "support/pg/test_database.h"
#include "support/process/process.h"

namespace tarnwick::e2e {

using test_http::HeaderList;
using test_http::HttpResponse;

// The signing key the server under test is given, so tests can make tokens of their own.
inline constexpr std::string_view kSigningKey = "e2e-signing-key-0123456789abcdef";

// A token signed with `key` over the given header and claims texts (compact JSON), made without
// the server's code.
[[nodiscard]] std::string SignToken(std::string_view header_json, std::string_view claims_json,
                                    std::string_view key = kSigningKey);
// A valid HS256 token for the given claims, expiring in an hour.
[[nodiscard]] std::string TokenFor(std::string_view user_id, std::string_view role);

// The server binary (TARNWICK_BINARY) in release mode on `port`, with a .env in `workdir` for
// `database` and the `extra` settings; returns once it listens.
[[nodiscard]] std::unique_ptr<test::ChildProcess> StartServerProcess(
    const test_support::TestDatabase& database, const test::ScopedTempDir& workdir, int port,
    const test::Environment& extra = {});

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  static void TearDownTestSuite();
  // Starts the suite's server with the settings of every suite plus `extra` (in .env).
  static void StartServer(const test::Environment& extra);
  void SetUp() override;

  // One request on a fresh connection; the body is sent as is.
  static HttpResponse Call(std::string_view method, std::string_view target,
                           std::string_view body = {}, std::string_view token = {});
  static HttpResponse CallWithHeaders(std::string_view method, std::string_view target,
                                      const HeaderList& headers, std::string_view body = {});

  // An account stored directly, with a bcrypt hash of `password`; returns its id.
  static std::string AddAccount(std::string_view username, std::string_view password,
                                std::string_view role);
  // Logs in over HTTP and returns the token.
  static std::string Login(std::string_view username, std::string_view password);

  static test_support::TestDatabase& db() { return *database_; }
  static int port() { return port_; }
  static std::string ServerStdout() { return server_->Stdout(); }
  // Waits, boundedly, until the server's output holds `text`: an io thread writes its request
  // log lines after their answers have gone out, once per turn of its loop.
  static bool WaitForServerStdout(std::string_view text) {
    return server_->WaitForStdout(text, std::chrono::seconds(10));
  }

 private:
  static std::unique_ptr<test_support::TestDatabase> database_;
  static std::unique_ptr<test::ScopedTempDir> workdir_;
  static std::unique_ptr<test::ChildProcess> server_;
  static int port_;
};

// The first capture group of `pattern` in `text`, or "" when it does not match.
[[nodiscard]] std::string Capture(std::string_view text, std::string_view pattern);

}  // namespace tarnwick::e2e
