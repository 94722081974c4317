// Logins under hostile clients, through the real binary: the hashing queue shared fairly between
// client addresses, failed passwords throttled per client and account, previous signing keys,
// and the bound on user names. Clients get addresses of their own by binding 127.0.0.x.
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_fixture.h"

namespace tarnwick::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreviousKey = "e2e-previous-key-0123456789abcdef";

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;
};

// One request with "Connection: close" from the source address `from` (127.0.0.x).
RawAnswer Post(int port, const std::string& from, std::string_view target, std::string_view body) {
  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "POST " + std::string(target) +
                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
  }
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stoi(got.substr(9, 3));
  answer.head = got.substr(0, end);
  answer.body = got.substr(end + 4);
  return answer;
}

std::string LoginBody(std::string_view username, std::string_view password) {
  return R"({"username":")" + std::string(username) + R"(","password":")" + std::string(password) +
         R"("})";
}

// One hashing worker, a queue of 4 of which one client may hold 2, short locks.
class LoginsTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{"TARNWICK_HASH_THREADS", "1"},
                 {"TARNWICK_HASH_QUEUE_LIMIT", "4"},
                 {"TARNWICK_HASH_CLIENT_LIMIT", "2"},
                 {"TARNWICK_LOGIN_LOCK", "0.3"},
                 {"TARNWICK_JWT_PREVIOUS_KEYS", "not-this-one," + std::string(kPreviousKey)}});
  }

  static RawAnswer LoginFrom(const std::string& from, std::string_view username,
                             std::string_view password) {
    return Post(port(), from, "/api/v1/login", LoginBody(username, password));
  }
};

// Twelve connections of one address keep the queue busy; a single client of another address is
// served every time, while the flood is refused beyond its share.
TEST_F(LoginsTest, AFloodingAddressNeverCrowdsOutASingleClient) {
  AddAccount("flood", "flood-pw", "user");
  AddAccount("single", "single-pw", "user");
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> served{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back([&] {
      while (!done) {
        const RawAnswer answer = LoginFrom("127.0.0.1", "flood", "flood-pw");
        if (answer.status == 503) ++refused;
        if (answer.status == 200) ++served;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  std::vector<int> single;
  for (int i = 0; i < 5; ++i)
    single.push_back(LoginFrom("127.0.0.2", "single", "single-pw").status);
  done = true;
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(single, std::vector<int>(5, 200));
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(served.load(), 0);
}

TEST_F(LoginsTest, FailedPasswordsLockThePairOfClientAndAccountOnly) {
  AddAccount("guessed", "right-pw", "user");
  // Six wrong passwords are answered as usual.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const RawAnswer wrong = LoginFrom("127.0.0.3", "guessed", "wrong");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":"invalid password"})");
  }
  // Then the pair is locked, for the right password too, without a hash.
  const RawAnswer locked = LoginFrom("127.0.0.3", "guessed", "right-pw");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"too many failed logins; try again later"})");
  EXPECT_NE(locked.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << locked.head;
  // Another address with the right password is not locked out.
  EXPECT_EQ(LoginFrom("127.0.0.4", "guessed", "right-pw").status, 200);
  // Once the lock is over, the right password gets in and clears the failures.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(LoginFrom("127.0.0.3", "guessed", "right-pw").status, 200);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LoginFrom("127.0.0.3", "guessed", "wrong").status, 401);
}

// Tokens of a previous key are accepted like those of the current one; the server signs with the
// current key only.
TEST_F(LoginsTest, APreviousKeyVerifiesAndNeverSigns) {
  const std::string id = AddAccount("rotated", "pw", "admin");
  const long long exp = static_cast<long long>(std::time(nullptr)) + 3600;
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = R"({"iss":"Brindlecap","exp":)" + std::to_string(exp) +
                             R"(,"UserId":")" + id + R"(","Role":"admin"})";
  const struct {
    const char* name;
    std::string key;
    int status;
  } cases[] = {
      {"current key", std::string(kSigningKey), 200},
      {"previous key", std::string(kPreviousKey), 200},
      {"unknown key", "e2e-unknown-key-0123456789abcdef", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response =
        Call("GET", "/api/v1/users/" + id, {}, SignToken(header, claims, c.key));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 401) {
      EXPECT_EQ(response.body, R"({"err":"token signature is invalid: signature is invalid"})");
    }
  }
  const std::string token = Login("rotated", "pw");
  const std::size_t last_dot = token.rfind('.');
  const std::size_t first_dot = token.find('.');
  std::string signed_part = token.substr(0, last_dot);
  // Re-signing the same header and claims with the current key gives the same token.
  auto decode = [](std::string_view segment) {
    std::string padded(segment);
    for (char& ch : padded) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (padded.size() % 4 != 0) padded.push_back('=');
    std::string out(padded.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  };
  const std::string issued_header = decode(token.substr(0, first_dot));
  const std::string issued_claims = decode(signed_part.substr(first_dot + 1));
  EXPECT_EQ(SignToken(issued_header, issued_claims, kSigningKey), token);
  EXPECT_NE(SignToken(issued_header, issued_claims, kPreviousKey), token);
}

// The schema's migrations bound user names to 256 bytes: a longer one fails in the store.
TEST_F(LoginsTest, UserNamesAreBoundedByTheSchema) {
  const std::string longest(256, 'n');
  HttpResponse fits = Call("POST", "/api/v1/register", LoginBody(longest, "pw"));
  EXPECT_EQ(fits.status, 201) << fits.body;
  HttpResponse over = Call("POST", "/api/v1/register", LoginBody(longest + "n", "pw"));
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body,
            R"({"error":"failed to create user: ERROR: new row for relation \"mst_user\" violates )"
            R"x(check constraint \"mst_user_username_bound\" (SQLSTATE 23514)"})x");
  // A multi-byte name is bounded by its bytes: 128 two-byte letters fit, 129 do not.
  std::string two_byte;
  for (int i = 0; i < 129; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(Call("POST", "/api/v1/register", LoginBody(two_byte.substr(2), "pw")).status, 201);
  EXPECT_EQ(Call("POST", "/api/v1/register", LoginBody(two_byte, "pw")).status, 500);
}

}  // namespace
}  // namespace tarnwick::e2e
