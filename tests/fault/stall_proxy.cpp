/*
 * Relays bytes between loopback clients and a target port, on one background thread that polls the
 * listener and both sockets of each live pair. Callers switch the mode through flags under the
 * mutex, which the thread reads at the start of a round and when it accepts a connection. The pair
 * list needs no lock, because the destructor joins the thread before it closes what is left.
 */
#include "fault/stall_proxy.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::fault {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

StallProxy::StallProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
  // `address`.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close(listener_);
    throw std::runtime_error("the proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

StallProxy::~StallProxy() {
  stop_ = true;
  thread_.join();
  for (Pair& pair : pairs_) {
    Close(pair.client);
    Close(pair.server);
  }
  Close(listener_);
}

void StallProxy::Silence(bool freeze_open) {
  std::lock_guard lock(mutex_);
  silent_ = true;
  // A later Silence(false) does not cancel a freeze already asked for; Forward() does.
  freeze_ = freeze_ || freeze_open;
}

void StallProxy::Forward() {
  std::lock_guard lock(mutex_);
  silent_ = false;
  freeze_ = false;
}

void StallProxy::Accept() {
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ++accepted_;
  bool silent = false;
  {
    std::lock_guard lock(mutex_);
    silent = silent_;
  }
  // A connection accepted while silent starts out frozen and without a server side, so the loop
  // leaves it open and unread.
  Pair pair{.client = client, .server = -1, .frozen = silent};
  if (!silent) {
    pair.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (pair.server < 0 ||
        ::connect(pair.server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      Close(pair.server);
      Close(pair.client);
      return;
    }
  }
  pairs_.push_back(pair);
}

bool StallProxy::Pump(int from, int to) {
  char buffer[16384];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  // Zero means the peer has closed, which ends the pair; an interrupted or empty read keeps it.
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
  for (ssize_t sent = 0; sent < n;) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    const ssize_t written =
        ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (written <= 0) return false;
    sent += written;
  }
  return true;
}

void StallProxy::Loop() {
  std::vector<pollfd> polls;
  std::vector<std::size_t> owners;
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      if (freeze_) {
        for (Pair& pair : pairs_) pair.frozen = true;
      }
    }
    polls.assign(1, pollfd{listener_, POLLIN, 0});
    owners.assign(1, 0);
    // owners[k] is the index of the pair behind polls[k], and slot 0 of both stands for the
    // listener. One live pair gives three polls (listener, client, server) and owners 0, 0, 0.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].frozen || pairs_[i].server < 0) continue;
      polls.push_back({pairs_[i].client, POLLIN, 0});
      polls.push_back({pairs_[i].server, POLLIN, 0});
      owners.push_back(i);
      owners.push_back(i);
    }
    // The 20 ms limit lets an idle loop come round to notice a stop or a freeze.
    if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
    if (polls[0].revents != 0) Accept();
    for (std::size_t at = 1; at < polls.size(); ++at) {
      if (polls[at].revents == 0) continue;
      Pair& pair = pairs_[owners[at]];
      // The pair's other socket may have ended it earlier in this same round.
      if (pair.client < 0) continue;
      const bool from_client = polls[at].fd == pair.client;
      if (!Pump(polls[at].fd, from_client ? pair.server : pair.client)) {
        Close(pair.client);
        Close(pair.server);
      }
    }
    // Erased after the round, since `owners` holds indexes into the list; Accept() appends, which
    // leaves them valid.
    std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
  }
}

}  // namespace tarnwick::fault
