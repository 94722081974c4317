/*
 * Checks the path a setting takes from .env text to a filled Config, and what becomes of values
 * that are refused. The parser tests hand plain strings to ParseDotEnv and compare the returned
 * pairs, so they need no fixture. The tests on EnvironmentTest go through the process environment:
 * they set variables or load a file with LoadDotEnv, then read the result back through NewConfig
 * or readConfig. That environment is shared by the whole process, so the fixture clears its listed
 * variables before a test and restores them afterwards; a variable newly used here has to join
 * that list.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/setting.h"
#include "config/dotenv.h"
#include "config/known_settings.h"
#include "config/signing_key.h"

namespace tarnwick {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row of the grammar table: the text goes to the parser as it stands, and the pairs are
// compared as a whole list, so order and repeated names count as well as the values.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Pairs> want;  // nullopt: the file is invalid
};

// An invalid row expects the whole file to be refused, even when earlier lines were fine: "A=1"
// followed by an unclosed quote yields no pairs at all. Text without a separator is refused if a
// line end follows it, but dropped if the file ends there.
TEST(ParseDotEnvTest, FileGrammar) {
  // Two rows worth tracing. In "A=   # note" the blanks belong to the separator, so no blank is
  // left before the hash and the value is "# note"; in "A=x # y # z" the comment starts at the
  // second hash and leaves "x # y". In the row of earlier names, B becomes "1-1", C becomes
  // "[1-1]", and the final "A=$A$A" still reads the old A, giving "11"; both entries for A stay in
  // the list.
  const ParseCase cases[] = {
      {"empty file", "", Pairs{}},
      {"comments and blank lines only", "# one\n\n  \t\n   # two\n# last without line end",
       Pairs{}},
      {"blanks around the separator and a trailing comment", "DB_HOST = db.internal # the host\n",
       Pairs{{"DB_HOST", "db.internal"}}},
      {"hash without a blank before it is part of the value", "A=b#c\nB=#d",
       Pairs{{"A", "b#c"}, {"B", "#d"}}},
      {"only the last blank-hash starts the comment", "A=x # y # z", Pairs{{"A", "x # y"}}},
      {"hash first after the separator's blanks is the value",
       "A=   # note\nB=", Pairs{{"A", "# note"}, {"B", ""}}},
      {"blanks inside an unquoted value stay", "A =  x  y \t", Pairs{{"A", "x  y"}}},
      {"colon separator", "A: b\nC:d", Pairs{{"A", "b"}, {"C", "d"}}},
      {"export prefix", "export A=b\nexport\t \tC=d", Pairs{{"A", "b"}, {"C", "d"}}},
      {"export without blank is part of the name", "export=1\nexporter=2",
       Pairs{{"export", "1"}, {"exporter", "2"}}},
      {"double quotes turn backslash-n into a line feed", R"(A="x\ny")", Pairs{{"A", "x\ny"}}},
      {"single quotes keep text as it is", R"(A='x\ny $B')", Pairs{{"A", R"(x\ny $B)"}}},
      {"two backslashes become one", R"(A="x\\y" B="\\n")", Pairs{{"A", R"(x\y)"}, {"B", R"(\n)"}}},
      {"escaped quotes inside double quotes", R"(A="say \"hi\" now")",
       Pairs{{"A", R"(say "hi" now)"}}},
      {"quotes at both ends of the enclosed text are dropped", R"(A="\"x\"")",
       Pairs{{"A", R"("x\)"}}},
      {"quoted value over several lines, then a comment", "A=\"l1\nl2\" # c\nB='p\nq'",
       Pairs{{"A", "l1\nl2"}, {"B", "p\nq"}}},
      {"statement right behind a closing quote", "A=\"x\"B=y", Pairs{{"A", "x"}, {"B", "y"}}},
      {"references to earlier names", "A=1\nB=$A-${A}\nC=\"[$B]\"\nA=$A$A",
       Pairs{{"A", "1"}, {"B", "1-1"}, {"C", "[1-1]"}, {"A", "11"}}},
      {"references to later or unknown names are empty", "B=<$C>\nC=2\nD=${NOPE}x",
       Pairs{{"B", "<>"}, {"C", "2"}, {"D", "x"}}},
      {"escaped reference stays without the backslash", "A=1\nB=\\$A\nC=\"\\$A\"",
       Pairs{{"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
      {"reference forms without a name stay", "A=1\nB=$ ${a} $(",
       Pairs{{"A", "1"}, {"B", "$ ${a} $("}}},
      {"parenthesised reference consumes only the opening", "A=1\nB=$(A)",
       Pairs{{"A", "1"}, {"B", "1)"}}},
      {"CRLF line ends", "A=1\r\nB=\"x\r\ny\"\r\n", Pairs{{"A", "1"}, {"B", "x\ny"}}},
      {"a lone carriage return ends an unquoted value", "A=1\rB=2", Pairs{{"A", "1"}, {"B", "2"}}},
      {"blanks inside a name stay, trailing ones go", "MY KEY  =v", Pairs{{"MY KEY", "v"}}},
      {"Latin-1 letters and numerals in names", "\xE9\xB5\xB2.x_1=v",
       Pairs{{"\xE9\xB5\xB2.x_1", "v"}}},
      {"text without separator at the end of the file is dropped", "A=1\nLONELY",
       Pairs{{"A", "1"}}},
      {"repeated names are all reported in order", "A=1\nA=2", Pairs{{"A", "1"}, {"A", "2"}}},
      {"text then a line end before any separator", "GARBAGE\nA=1", std::nullopt},
      {"hyphen in a name", "A-B=1", std::nullopt},
      {"multiplication sign is not a letter", "A\xD7=1", std::nullopt},
      {"UTF-8 letter is judged byte by byte", "CAF\xC3\x89=1", std::nullopt},
      {"unterminated double quote", "A=1\nB=\"open", std::nullopt},
      {"unterminated single quote", "B='open\n", std::nullopt},
      {"export and blanks at the end of the file", "A=1\nexport  ", std::nullopt},
      {"export, blanks and a line end", "export \nA=1", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pairs come straight from the parser; merging repeated names is left to LoadDotEnv, whose
    // test expects the last one to win.
    Result<Pairs> got = ParseDotEnv(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences the result. It leaves the whole
    // test, so rows after a wrongly refused one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

// References may make the values at most 1 MiB longer than the file: a handful of "A=$A$A" lines
// would otherwise need gigabytes.
TEST(ParseDotEnvTest, ReferencesCannotBlowUpTheValues) {
  // Starts with 16 bytes and doubles them on each further line, so the last value has 16 * 2^times
  // bytes: 32 after one line, 64 after two.
  auto doubling = [](int times) {
    std::string text = "A=0123456789abcdef\n";
    for (int i = 0; i < times; ++i) text += "A=$A$A\n";
    return text;
  };
  // A is 16 KiB and each B line holds it four times, 64 KiB. No single value comes near 1 MiB, but
  // sixteen such lines already add up to it, so this text is refused only if the growth is summed
  // over all lines.
  std::string sum_of_lines = "A=" + std::string(16 * 1024, 'a') + "\n";
  for (int i = 0; i < 100; ++i) sum_of_lines += "B" + std::to_string(i) + "=\"$A$A$A$A\"\n";
  // Fourteen doublings end in a value of 16 * 16384 = 262144 bytes, and all fifteen values
  // together stay just under 512 KiB, so the file passes. Seventeen would end in a value of 2 MiB,
  // which is over the bound by itself.
  const struct {
    std::string name;
    std::string text;
    std::size_t last_value_size;  // 0: the file is refused
  } cases[] = {
      {"fourteen doublings", doubling(14), std::size_t{16} << 14},
      {"seventeen doublings", doubling(17), 0},
      {"lines that each stay under the bound", sum_of_lines, 0},
      // Found by fuzzing: took seconds and hundreds of megabytes before the bound.
      {"fuzzed file",
       "A=A=\n\nA=$A$A\n=$A$A\no=tD=\177$A$A\no=\231rtD=\nA=$A$A\n=\nA=$A$A4=\n=\nA=$A$A\n=\nA=$A$"
       "A\no=tD=$A$A\no=\231=$A$$A$A\n=\nA=$A$A\n=\nA=$A$A\no=tD=$A$A\no=\231=$A$A\n=$A$A\no=tD=$A$"
       "A\no=\231rtD=\nA=$A$A\n=\nA=$A$A4=$A$A\n=\nA=$A$A\n=\nA=$A$A\no=tD=$A$A\no=\231rtD=\nA=$A$"
       "A\n=\nA=$A$A5=$A$A\n=\nA=$A$A\no=tD=$ArtD=\nA=$A$A\n=\nA=$A$A5=$A$A\n=\nA=$A$A\no=tD$A\n="
       "\nA=$A$A5=$A$A\n=\nA=$A$A\no=tD==$A$A\no==$A$A\no=\231rtD=\nA=$A$A\n=\nA=$A$A4=$A$A\n=\nA=$"
       "A$A\n=\nA=$A$A\no=tD=$A$A\no=\231rtD=\nA\231A=$A$A\n=\nA=$A$A4A\307\n=",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pairs> got = ParseDotEnv(c.text);
    // The exact message is compared, because a file refused for a grammar error would otherwise
    // pass as one stopped by the bound.
    if (c.last_value_size == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message,
                "references make the values more than 1 MiB longer than the file");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // The last pair is the longest in a doubling text, so its size shows that each reference was
      // expanded in full.
      EXPECT_EQ(got->back().second.size(), c.last_value_size);
    }
  }
}

// The variables the tests below touch; each test starts with all of them unset and the process
// environment is put back afterwards.
constexpr std::array<const char*, 16> kVariables = {"DB_HOST",
                                                    "DB_PORT",
                                                    "DB_NAME",
                                                    "DB_USER",
                                                    "DB_PASSWORD",
                                                    "API_PORT",
                                                    "JWT_SIGNATURE_KEY",
                                                    "TW_DOTENV_A",
                                                    "TW_DOTENV_B",
                                                    "TW_DOTENV_C",
                                                    "TARNWICK_API_HOST",
                                                    "TARNWICK_DB_SSLMODE",
                                                    "TARNWICK_DB_SSLROOTCERT",
                                                    "TARNWICK_DB_SSLCERT",
                                                    "TARNWICK_DB_SSLKEY",
                                                    "TARNWICK_JWT_PREVIOUS_KEYS"};

// Gives each test an environment without the listed variables and a directory of its own for a
// .env file. Tests may call setenv freely on those names and need no cleanup.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // The text is copied because the pointer from getenv may go stale once the environment
      // changes, which the next line does. An unset variable is kept as nullopt, apart from one
      // that is set but empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    // The process id keeps test processes that run at the same time out of each other's directory;
    // tests within one process run one after another and reuse the name.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // GoogleTest calls this after a failed ASSERT in the test body too, so a test that stops early
  // does not leak its variables into the next one.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // Each call writes the same path and replaces the earlier file, so load one text before writing
  // the next. The stream is a temporary that closes at the end of its statement; the text is
  // therefore written out before the path is returned.
  std::string WriteFile(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Keeps unset (nullopt) and set but empty ("") apart, a difference on which the precedence test
  // depends.
  static std::optional<std::string> Get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

 private:
  // nullopt stands for a variable that was unset, which TearDown unsets again; an empty string is
  // set back as an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path dir_;
};

TEST_F(EnvironmentTest, LoadAppliesFileButRealEnvironmentWins) {
  ::setenv("TW_DOTENV_B", "", 1);  // present though empty: still wins
  // TW_DOTENV_A appears twice to show that the last assignment counts. TW_DOTENV_B is already in
  // the environment, so its file value is not applied, yet TW_DOTENV_C refers to it.
  std::string path = WriteFile(
      "TW_DOTENV_A=first\nTW_DOTENV_B=from file\nTW_DOTENV_A=last\n"
      "TW_DOTENV_C=$TW_DOTENV_B\n");
  ASSERT_TRUE(LoadDotEnv(path).has_value());
  EXPECT_EQ(Get("TW_DOTENV_A"), "last");
  // The empty string, not nullopt and not "from file": presence alone decides whether the
  // environment wins.
  EXPECT_EQ(Get("TW_DOTENV_B"), "");
  // References see the file's own value, not the environment's.
  EXPECT_EQ(Get("TW_DOTENV_C"), "from file");
}

TEST_F(EnvironmentTest, FailedLoadSetsNothing) {
  // Both files begin with a valid assignment, and still TW_DOTENV_A must be unset at the end. This
  // holds only if the whole text is parsed before the first variable is set. "broken line" is
  // invalid because its line ends before any separator.
  EXPECT_FALSE(LoadDotEnv(WriteFile("TW_DOTENV_A=1\nbroken line\nTW_DOTENV_B=2\n")).has_value());
  EXPECT_FALSE(LoadDotEnv(WriteFile("TW_DOTENV_A=1\nTW_DOTENV_B=\"never closed\n")).has_value());
  // A path that does not exist is an error for LoadDotEnv, not an empty file, and so is a
  // directory given as the path. A caller for whom the file is optional has to deal with that
  // itself.
  EXPECT_FALSE(LoadDotEnv("/nonexistent/.env").has_value());
  EXPECT_FALSE(LoadDotEnv(std::filesystem::temp_directory_path().string()).has_value());
  EXPECT_EQ(Get("TW_DOTENV_A"), std::nullopt);
  EXPECT_EQ(Get("TW_DOTENV_B"), std::nullopt);
}

TEST_F(EnvironmentTest, ConfigDefaultsAndFixedFields) {
  ::setenv("DB_PASSWORD", "pw", 1);
  ::setenv("JWT_SIGNATURE_KEY", "k", 1);
  ::setenv("API_PORT", "", 1);  // empty counts as unset
  ::setenv("DB_HOST", "", 1);
  // Only the two required settings have a value here, so everything checked below is a default or
  // a fixed field.
  Result<Config> config = NewConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // DB_HOST is set but empty and DB_PORT is unset; both end in their defaults, as does the empty
  // API_PORT further down.
  EXPECT_EQ(config->DB.Host, "localhost");
  EXPECT_EQ(config->DB.Port, "5432");
  EXPECT_EQ(config->DB.Database, "todo_db");
  EXPECT_EQ(config->DB.Username, "postgres");
  EXPECT_EQ(config->DB.Password, "pw");
  EXPECT_EQ(config->DB.Driver, "postgres");
  EXPECT_EQ(config->API.ApiPort, "8080");
  // The listen host has no default text: unset, it stays empty.
  EXPECT_EQ(config->API.ApiHost, "");
  EXPECT_EQ(config->DB.SslMode, "disable");
  EXPECT_EQ(config->DB.SslRootCert, "");
  EXPECT_EQ(config->Token.ApplicationName, "Brindlecap");
  EXPECT_EQ(config->Token.JwtSignatureKey, "k");
  EXPECT_EQ(config->Token.JwtSignedMethod.Name, "HS256");
  EXPECT_EQ(config->Token.AccessTokenLifetime, std::chrono::hours(1));
}

// Previous keys are split at commas and taken as they are otherwise; an empty item is a bad
// setting. Example keys are refused, current or previous; short ones only warned about.
TEST_F(EnvironmentTest, PreviousKeysAndTheChecksOfKeys) {
  // Blanks are kept, so " a b ,c" gives the keys " a b " and "c". "a,,b," splits into four items
  // of which two are empty: the usable keys "a" and "b" are still returned, and the setting is
  // recorded as bad.
  const struct {
    const char* previous;
    std::vector<std::string> keys;
    bool bad;
  } lists[] = {
      {"", {}, false},
      {"one", {"one"}, false},
      {" a b ,c", {" a b ", "c"}, false},
      {"a,,b,", {"a", "b"}, true},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.previous);
    ::setenv("TARNWICK_JWT_PREVIOUS_KEYS", c.previous, 1);
    // The variable has to be read before BadSettings() is asked, because the read is what records
    // a bad value.
    EXPECT_EQ(PreviousKeysFromEnvironment(), c.keys);
    // The text contains the value itself, so a record left by one row cannot be mistaken for that
    // of another.
    const std::string bad = "TARNWICK_JWT_PREVIOUS_KEYS=\"" + std::string(c.previous) +
                            "\" is not a comma-separated list of keys without empty items";
    const std::vector<std::string> recorded = BadSettings();
    EXPECT_EQ(std::find(recorded.begin(), recorded.end(), bad) != recorded.end(), c.bad);
  }

  // Exactly the shortest length that gives no warning; the row with 31 bytes sits just below it.
  const std::string long_key(32, 'k');
  auto token = [](std::string key, std::vector<std::string> previous) {
    return TokenConfig{.ApplicationName = "Brindlecap",
                       .JwtSignatureKey = std::move(key),
                       .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                       .AccessTokenLifetime = std::chrono::hours(1),
                       .PreviousSignatureKeys = std::move(previous)};
  };
  // Refusal and warnings are judged apart. "change-me" is an example key and also short, so it is
  // refused and warned about. "bench-signing-key" has 17 bytes and gives the single warning in its
  // row, as the two long keys beside it give none. Warnings count per key: the previous keys "a"
  // and "b" make two.
  const struct {
    const char* name;
    TokenConfig config;
    bool refused;
    std::size_t warnings;
  } checks[] = {
      {"long key", token(long_key, {}), false, 0},
      {"example key", token("change-me", {}), true, 1},
      {"example previous key", token(long_key, {long_key, "bench-signing-key"}), true, 1},
      {"a key of 31 bytes", token(std::string(31, 'k'), {}), false, 1},
      {"short previous keys", token(long_key, {"a", "b"}), false, 2},
      {"a test key that is no example", token("secret", {}), false, 1},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!CheckSigningKeys(c.config).has_value(), c.refused);
    EXPECT_EQ(ShortKeyWarnings(c.config).size(), c.warnings);
  }
}

TEST_F(EnvironmentTest, ConfigTakesValuesUnchanged) {
  // Blanks are not trimmed and ports are not checked at this level: "not-a-port" and 99999, which
  // is above the highest TCP port 65535, both come through as text.
  const std::pair<const char*, const char*> values[] = {{"DB_HOST", " db host "},
                                                        {"DB_PORT", "not-a-port"},
                                                        {"DB_NAME", "Todo"},
                                                        {"DB_USER", "u"},
                                                        {"DB_PASSWORD", " p "},
                                                        {"API_PORT", "99999"},
                                                        {"JWT_SIGNATURE_KEY", "c2VjcmV0"}};
  for (const auto& [name, value] : values) ::setenv(name, value, 1);
  Config config;
  // Filled beforehand to show that readConfig overwrites the fixed driver name and does not merely
  // fill in an empty field.
  config.DB.Driver = "stale";
  ASSERT_TRUE(config.readConfig().has_value());
  EXPECT_EQ(config.DB.Host, " db host ");
  EXPECT_EQ(config.DB.Port, "not-a-port");
  EXPECT_EQ(config.DB.Database, "Todo");
  EXPECT_EQ(config.DB.Username, "u");
  EXPECT_EQ(config.DB.Password, " p ");
  EXPECT_EQ(config.DB.Driver, "postgres");
  EXPECT_EQ(config.API.ApiPort, "99999");
  EXPECT_EQ(config.Token.JwtSignatureKey, "c2VjcmV0");  // raw text, never decoded
}

TEST_F(EnvironmentTest, ConfigRequiredSettings) {
  // An unset and an empty variable must give the same message. With both missing only DB_PASSWORD
  // is named, since it is checked first.
  const struct {
    const char* name;
    const char* password;  // nullptr: unset
    const char* key;
    const char* want;
  } cases[] = {
      {"both missing", nullptr, nullptr, "environment variable DB_PASSWORD is not set"},
      {"password empty", "", "k", "environment variable DB_PASSWORD is not set"},
      {"key missing", "pw", nullptr, "environment variable JWT_SIGNATURE_KEY is not set"},
      {"key empty", "pw", "", "environment variable JWT_SIGNATURE_KEY is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("DB_PASSWORD");
    ::unsetenv("JWT_SIGNATURE_KEY");
    // A row's nullptr leaves the variable as the unsetting above made it, which also removes what
    // the previous row had set; setenv must not be given a null value.
    if (c.password) ::setenv("DB_PASSWORD", c.password, 1);
    if (c.key) ::setenv("JWT_SIGNATURE_KEY", c.key, 1);
    Result<Config> config = NewConfig();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.want);
  }
}

TEST_F(EnvironmentTest, ConfigReadsTheListenHostAndTheDatabaseTls) {
  ::setenv("DB_PASSWORD", "pw", 1);
  ::setenv("JWT_SIGNATURE_KEY", "k", 1);
  // "[::1]" loses its brackets, while an address with a port is refused. Modes are compared with
  // case, so "VERIFY-FULL" is not taken for "verify-full".
  const struct {
    const char* host;
    const char* mode;
    std::string want_host;  // "" with want_error
    std::string want_error;
  } cases[] = {
      {"127.0.0.1", "verify-full", "127.0.0.1", ""},
      {"::1", "require", "::1", ""},
      {"[::1]", "prefer", "::1", ""},
      {"localhost", "disable", "localhost", ""},
      {"127.0.0.1:8080", "disable", "",
       R"(TARNWICK_API_HOST="127.0.0.1:8080" is not an IP address or a host name that resolves )"
       "to one"},
      {"127.0.0.1", "VERIFY-FULL", "",
       R"(TARNWICK_DB_SSLMODE="VERIFY-FULL" is not one of disable, allow, prefer, require, )"
       "verify-ca, verify-full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.mode);
    ::setenv("TARNWICK_API_HOST", c.host, 1);
    ::setenv("TARNWICK_DB_SSLMODE", c.mode, 1);
    ::setenv("TARNWICK_DB_SSLROOTCERT", "/etc/ca dir/root.crt", 1);
    ::setenv("TARNWICK_DB_SSLCERT", "/k/client.crt", 1);
    ::setenv("TARNWICK_DB_SSLKEY", "/k/client key", 1);
    Result<Config> config = NewConfig();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message, c.want_error);
      // A refused value is reported twice, as the error of NewConfig and as an entry in
      // BadSettings(), with the same text in both.
      const auto bad = BadSettings();
      EXPECT_NE(std::find(bad.begin(), bad.end(), c.want_error), bad.end());
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->API.ApiHost, c.want_host);
    EXPECT_EQ(config->DB.SslMode, c.mode);
    // The blank inside the path checks that it is passed on whole, without quoting or splitting.
    EXPECT_EQ(config->DB.SslRootCert, "/etc/ca dir/root.crt");
    EXPECT_EQ(config->DB.SslCert, "/k/client.crt");
    EXPECT_EQ(config->DB.SslKey, "/k/client key");
  }
}

TEST_F(EnvironmentTest, EmptyRealPasswordBeatsTheFile) {
  ::setenv("DB_PASSWORD", "", 1);
  ::setenv("JWT_SIGNATURE_KEY", "k", 1);
  // The load succeeds but leaves DB_PASSWORD alone, because the variable is present. NewConfig
  // then treats the empty value as missing, so the file's password cannot fill the gap.
  ASSERT_TRUE(LoadDotEnv(WriteFile("DB_PASSWORD=from-file\n")).has_value());
  Result<Config> config = NewConfig();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "environment variable DB_PASSWORD is not set");
}

// A check lists every missing setting where a start names only the first.
TEST_F(EnvironmentTest, MissingSettingsListsEveryCheckInOrder) {
  const struct {
    const char* password;
    const char* key;
    std::vector<std::string> missing;
  } cases[] = {
      {nullptr,
       nullptr,
       {"environment variable DB_PASSWORD is not set",
        "environment variable JWT_SIGNATURE_KEY is not set"}},
      {"pw", "", {"environment variable JWT_SIGNATURE_KEY is not set"}},
      {"pw", "k", {}},
  };
  for (const auto& c : cases) {
    ::unsetenv("DB_PASSWORD");
    ::unsetenv("JWT_SIGNATURE_KEY");
    if (c.password) ::setenv("DB_PASSWORD", c.password, 1);
    if (c.key) ::setenv("JWT_SIGNATURE_KEY", c.key, 1);
    // A fresh object for each row, so no value read for an earlier row can hide a missing one.
    Config config;
    // The result is dropped on purpose: readConfig fails in the rows with a missing setting, and
    // missingSettings is asked afterwards about what was read.
    static_cast<void>(config.readConfig());
    EXPECT_EQ(config.missingSettings(), c.missing);
  }
}

TEST(KnownSettingsTest, SecretsAreNeverShown) {
  const struct {
    std::string_view name;
    bool secret;
  } names[] = {
      {"DB_PASSWORD", true},
      {"JWT_SIGNATURE_KEY", true},
      {"TARNWICK_JWT_PREVIOUS_KEYS", true},
      {"TARNWICK_DB_SSLPASSWORD", true},
      {"TARNWICK_SOME_SECRET", true},
      {"DB_HOST", false},
      {"TARNWICK_IO_THREADS", false},
      {"API_PORT", false},
  };
  for (const auto& c : names) EXPECT_EQ(IsSecretSetting(c.name), c.secret) << c.name;

  // A secret value may itself contain the quote and words that normally follow a value. In the
  // second row, masking up to the first closing quote would leave a piece of it, x", in the
  // output, so the mask has to reach the last one. Other settings and texts of another form come
  // back unchanged.
  const struct {
    std::string text;
    std::string shown;
  } bad[] = {
      {R"(TARNWICK_IO_THREADS="banana" is not a whole number above zero)",
       R"(TARNWICK_IO_THREADS="banana" is not a whole number above zero)"},
      {R"(TARNWICK_JWT_PREVIOUS_KEYS="old-key-1," is not x" is not a list of keys)",
       "TARNWICK_JWT_PREVIOUS_KEYS=* is not a list of keys"},
      {"not a bad-setting text", "not a bad-setting text"},
  };
  for (const auto& c : bad) EXPECT_EQ(ShownBadSetting(c.text), c.shown) << c.text;

  // Every row has a name of its own.
  std::vector<std::string_view> seen;
  // Compares each name with all earlier ones, so a failure prints the second of two equal rows.
  for (const KnownSetting& setting : KnownSettings()) {
    EXPECT_EQ(std::ranges::find(seen, setting.name), seen.end()) << setting.name;
    seen.push_back(setting.name);
  }
}

}  // namespace
}  // namespace tarnwick
