// Far more clients at once than the pool has connections.
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fault/fault_fixture.h"

namespace tarnwick::fault {
namespace {

using namespace std::chrono_literals;

// Sets the number of sockets, the size of the descriptor limit and the count of 200 answers
// expected at the end, so changing it here keeps all three in step.
constexpr int kClients = 1000;

// One client of many, driven by poll(): connect, send one request, read one answer.
struct Client {
  // Below zero means no socket, and the destructor then closes nothing. A copied Client would
  // close the same descriptor twice, so the vector of clients is built at full size and never
  // grows.
  int fd = -1;
  std::string out;
  std::size_t written = 0;
  std::string in;
  bool done = false;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether `in` holds a whole answer (header block and a Content-Length body).
bool Complete(const std::string& in) {
  // With "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" the blank line is found at 34, so the
  // answer is whole at 34 + 4 + 5 = 43 bytes.
  std::size_t head = in.find("\r\n\r\n");
  if (head == std::string::npos) return false;
  std::size_t at = in.find("Content-Length: ");
  // Without a length in the header block the answer counts as whole once that block has ended. A
  // match beyond `head` is body text and must not be read as a header.
  if (at == std::string::npos || at > head) return true;
  std::size_t length = std::stoul(in.substr(at + 16));
  return in.size() >= head + 4 + length;
}

class PoolFaultTest : public FaultTest {};

TEST_F(PoolFaultTest, AThousandClientsOnAFewConnectionsAreAllAnswered) {
  // Our clients, the server's connections and its database connections, with room to spare.
  ASSERT_GE(RaiseDescriptorLimit(4 * kClients), static_cast<std::uint64_t>(kClients + 200))
      << "the descriptor limit cannot be raised far enough";
  // Two connections on each of two io threads allow 4 in all, the bound checked after the run.
  const ServiceOptions options{.pool_size = 2, .io_threads = 2};
  StartService(options);
  db().ExecSql("INSERT INTO mst_todos (title, description, user_id) VALUES ('one', 'd', 1)");

  const std::string request =
      "GET /api/v1/todos HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin_token() +
      "\r\n\r\n";
  std::vector<Client> clients(kClients);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Client& client : clients) {
    // Non-blocking, so connect() returns at once with EINPROGRESS and one thread can drive every
    // client. A connection that fails later shows up as an error from send().
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    int rc = ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    client.out = request;
  }

  // Everything is sent before anything is read, so all requests are in the server at once.
  const auto deadline = Clock::now() + 120s;  // a bound against hanging, not a speed target
  std::size_t remaining = clients.size();
  std::vector<pollfd> polls;
  while (remaining > 0 && Clock::now() < deadline) {
    polls.clear();
    // Finished clients are left out of `polls`, so its indices differ from those of `clients`;
    // order[i] keeps the owner of polls[i].
    std::vector<Client*> order;
    for (Client& client : clients) {
      if (client.done) continue;
      short events = client.written < client.out.size() ? POLLOUT : POLLIN;
      polls.push_back({client.fd, events, 0});
      order.push_back(&client);
    }
    // The one-second limit lets the loop look at the deadline again even when no socket stirs.
    ASSERT_GE(::poll(polls.data(), polls.size(), 1000), 0) << std::strerror(errno);
    for (std::size_t i = 0; i < polls.size(); ++i) {
      Client& client = *order[i];
      if (polls[i].revents == 0) continue;
      if (client.written < client.out.size()) {
        // A send may take only part of the request, so the next one goes on from `written`.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test.
        ssize_t n = ::send(client.fd, client.out.data() + client.written,
                           client.out.size() - client.written, MSG_NOSIGNAL);
        if (n > 0) client.written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          client.done = true;
          --remaining;
        }
        continue;
      }
      char buffer[4096];
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
      if (n > 0) client.in.append(buffer, static_cast<std::size_t>(n));
      // A client ends on a close, on a hard error or on a whole answer. The last is needed because
      // a server may keep the connection open after answering.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || Complete(client.in)) {
        client.done = true;
        --remaining;
      }
    }
  }

  std::map<std::string, int> answers;  // status line (or what happened) -> clients
  int too_many = 0;
  for (const Client& client : clients) {
    std::string line = client.in.substr(0, client.in.find("\r\n"));
    if (!client.done) line = "no answer in time";
    // Also covers clients whose send or receive failed before a byte arrived.
    if (client.in.empty() && client.done) line = "connection closed without an answer";
    ++answers[line];
    if (client.in.find("too many clients") != std::string::npos) ++too_many;
    if (line == "HTTP/1.1 200 OK") {
      EXPECT_NE(client.in.find(R"("title":"one")"), std::string::npos) << client.in;
    }
  }
  // Comparing the whole map makes a single different outcome fail the test and prints it with its
  // count.
  EXPECT_EQ(answers, (std::map<std::string, int>{{"HTTP/1.1 200 OK", kClients}}));
  EXPECT_EQ(too_many, 0);
  const int connections = ServerConnections();
  EXPECT_LE(connections, options.pool_size * options.io_threads);
  std::cout << kClients << " concurrent clients against " << options.pool_size * options.io_threads
            << " pooled connections: " << answers["HTTP/1.1 200 OK"] << " answered 200; "
            << connections << " database connections in use afterwards\n";
}

}  // namespace
}  // namespace tarnwick::fault
