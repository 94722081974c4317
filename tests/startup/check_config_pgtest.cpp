// `tarnwick --check-config` with a configuration that works: the database answers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/pg/test_database.h"
#include "support/process/process.h"

namespace tarnwick::test {
namespace {

TEST(CheckConfigTest, GoodConfigurationPassesWithoutStartingTheServer) {
  const char* binary = std::getenv("TARNWICK_BINARY");
  ASSERT_NE(binary, nullptr) << "TARNWICK_BINARY must name the server binary";
  const db::ConnectionSettings server = test_support::TestServerSettings();
  // The same number goes into .env and into the probe at the end of the test, so both speak of one
  // port.
  Result<int> api = FreePort();
  ASSERT_TRUE(api);
  ScopedTempDir dir;
  // These settings go into the file and not into the child's environment, which holds only what
  // BaseEnvironment gives. The check therefore has to load .env to reach the database at all.
  dir.WriteFile(".env", "DB_HOST=" + server.host + "\nDB_PORT=" + server.port +
                            "\nDB_NAME=" + server.dbname + "\nDB_USER=" + server.user +
                            "\nDB_PASSWORD=" + server.password +
                            "\nJWT_SIGNATURE_KEY=check-key\nAPI_PORT=" + std::to_string(*api) +
                            "\nTARNWICK_DB_TIMEOUT=2\n");
  Result<ChildProcess> child =
      ChildProcess::Start(ProcessOptions{.binary = binary,
                                         .args = {"--check-config"},
                                         .working_dir = dir.path(),
                                         .environment = BaseEnvironment()});
  ASSERT_TRUE(child) << child.error().message;
  ExitStatus status = child->WaitForExit(std::chrono::seconds(60));
  EXPECT_EQ(status.code, 0) << child->Stderr();
  // Problems are reported on standard error, so an empty stream means that none was found; the
  // note about the database belongs to standard output.
  EXPECT_EQ(child->Stderr(), "");
  const std::string out = child->Stdout();
  EXPECT_TRUE(out.starts_with("Settings in force (* hides a secret):\n")) << out;
  // The line feeds at both ends make the search match a whole line, with nothing before "note:"
  // and nothing after the user name.
  EXPECT_NE(out.find("\nnote: database: connected to " + server.dbname + " on " + server.host +
                     ":" + server.port + " as " + server.user + "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\nconfiguration OK\n")) << out;
  // Asked once the child has exited: nothing is left accepting on the configured API port.
  EXPECT_FALSE(PortAccepts(*api));
}

}  // namespace
}  // namespace tarnwick::test
