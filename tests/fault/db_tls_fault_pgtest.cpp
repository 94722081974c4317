// TLS to the database: a cluster of the test's own with ssl=on and a server certificate signed by
// a certificate authority made here with the openssl tool. The server and the operator's tool
// (its account commands and migrate alike) verify it (verify-full) when given that authority,
// and refuse it with the store's usual text and libpq's cause when given another.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

namespace fs = std::filesystem;

// Runs openssl in `dir`; a failure ends the test with its output.
void OpenSsl(const fs::path& dir, std::vector<std::string> args) {
  auto child =
      test::ChildProcess::Start(test::ProcessOptions{.binary = "/usr/bin/openssl",
                                                     .args = std::move(args),
                                                     .working_dir = dir,
                                                     .environment = test::BaseEnvironment()});
  if (!child) throw std::runtime_error(child.error().message);
  const test::ExitStatus status = child->WaitForExit(std::chrono::seconds(60));
  if (status.code != 0) throw std::runtime_error("openssl failed: " + child->Stderr());
}

// A self-signed authority `name`.crt / `name`.key (P-256 keys: quick to make).
void MakeAuthority(const fs::path& dir, const std::string& name) {
  OpenSsl(dir,
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + name});
}

class DatabaseTlsTest : public FaultTest {
 protected:
  DatabaseTlsTest() {
    const fs::path dir = certs_.path();
    MakeAuthority(dir, "test-ca");
    MakeAuthority(dir, "other-ca");
    OpenSsl(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    certs_.WriteFile("names.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    OpenSsl(dir,
            {"x509", "-req", "-in", "server.csr", "-CA", "test-ca.crt", "-CAkey", "test-ca.key",
             "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "names.ext"});
    // The server reads its key only when the key belongs to it and no one else may read it;
    // as root, the cluster runs as postgres.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write);
    if (::geteuid() == 0) {
      const passwd* postgres = ::getpwnam("postgres");
      if (postgres == nullptr) throw std::runtime_error("no user postgres");
      for (const char* file : {"server.key", "server.crt"}) {
        if (::chown((dir / file).c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
          throw std::runtime_error("cannot hand the server's key to postgres");
        }
      }
    }
    cluster_options_ = "-c ssl=on -c ssl_cert_file=" + (dir / "server.crt").string() +
                       " -c ssl_key_file=" + (dir / "server.key").string();
  }

  [[nodiscard]] std::string Certificate(const std::string& name) const {
    return (certs_.path() / (name + ".crt")).string();
  }

  // The server's own connections that run over TLS.
  [[nodiscard]] int TlsConnections() const {
    auto rows = db().Query(
        "SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
        "WHERE s.ssl AND a.application_name <> 'tarnwick_test_support'");
    return std::stoi(*rows.at(0).at(0));
  }

  // tarnwick-admin with `args`, the service's settings and `environment`.
  [[nodiscard]] test::ExitStatus RunAdmin(std::vector<std::string> args,
                                          const test::Environment& environment, std::string& out,
                                          std::string& err) const {
    const db::ConnectionSettings& s = db().settings();
    const test::ScopedTempDir dir;
    dir.WriteFile(".env", "DB_HOST=" + s.host + "\nDB_PORT=" + s.port + "\nDB_NAME=" + s.dbname +
                              "\nDB_USER=" + s.user +
                              "\nDB_PASSWORD=unused\nJWT_SIGNATURE_KEY=k\n");
    test::Environment env = test::BaseEnvironment();
    for (const auto& [name, value] : environment) env[name] = value;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): tests run on one thread
    auto child = test::ChildProcess::Start(
        test::ProcessOptions{.binary = std::string(std::getenv("TARNWICK_BINARY")) + "-admin",
                             .args = std::move(args),
                             .working_dir = dir.path(),
                             .environment = env});
    if (!child) throw std::runtime_error(child.error().message);
    test::ExitStatus status = child->WaitForExit(std::chrono::seconds(30));
    out = child->Stdout();
    err = child->Stderr();
    return status;
  }

  test::ScopedTempDir certs_;
};

TEST_F(DatabaseTlsTest, VerifyFullAcceptsTheRightAuthorityAndRefusesAnother) {
  const struct {
    std::string name;
    std::string host;  // DB_HOST; the certificate names localhost and 127.0.0.1
    std::string authority;
    bool verified;
  } cases[] = {
      {"by address", "127.0.0.1", "test-ca", true},
      {"by name", "localhost", "test-ca", true},
      {"another authority", "127.0.0.1", "other-ca", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Environment tls = {{"DB_HOST", c.host},
                                   {"TARNWICK_DB_SSLMODE", "verify-full"},
                                   {"TARNWICK_DB_SSLROOTCERT", Certificate(c.authority)}};
    StartService({.environment = tls});
    auto listed = Call("GET", "/api/v1/todos");
    ASSERT_TRUE(listed) << listed.error().message;
    std::string out;
    std::string err;
    const test::ExitStatus admin = RunAdmin({"list-users"}, tls, out, err);
    std::string status_out;
    std::string status_err;
    const test::ExitStatus migrate = RunAdmin({"migrate", "--status"}, tls, status_out, status_err);
    if (c.verified) {
      EXPECT_EQ(listed->status, 200) << listed->body;
      EXPECT_GE(TlsConnections(), 1);
      EXPECT_EQ(admin.code, 0) << err;
      EXPECT_EQ(out, "id\tusername\trole\n1\troot\tadmin\n");
      EXPECT_EQ(migrate.code, 0) << status_err;
    } else {
      EXPECT_EQ(listed->status, 500);
      EXPECT_TRUE(IsStoreFailure(listed->body, "failed to retrieve list of todos")) << listed->body;
      EXPECT_NE(listed->body.find("certificate verify failed"), std::string::npos) << listed->body;
      EXPECT_EQ(admin.code, 1);
      EXPECT_TRUE(err.starts_with("tarnwick-admin: cannot list users: ")) << err;
      EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
      EXPECT_EQ(migrate.code, 1);
      EXPECT_NE(status_err.find("certificate verify failed"), std::string::npos) << status_err;
    }
  }
}

// Without any TLS setting the connection stays as it always was: sslmode=disable, even against a
// server that offers TLS.
TEST_F(DatabaseTlsTest, NoSettingMeansNoTls) {
  StartService();
  auto listed = Call("GET", "/api/v1/todos");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_GE(ServerConnections(), 1);
  EXPECT_EQ(TlsConnections(), 0);
}

}  // namespace
}  // namespace tarnwick::fault
