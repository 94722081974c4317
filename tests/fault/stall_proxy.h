#pragma once

// A loopback TCP proxy in front of the database that can stop answering: a server that accepts
// connections and never says a word, or one whose sessions freeze halfway.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::fault {

class StallProxy {
 public:
  // Listens on a free loopback port; forwards to 127.0.0.1:`target_port` until told otherwise.
  explicit StallProxy(int target_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  // Connections accepted so far, forwarded or not (one whose target refuses is closed at once).
  [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }

  // New connections are accepted and then ignored. With `freeze_open`, connections already
  // forwarded stop carrying bytes too (their sockets stay open, as with a frozen server).
  void Silence(bool freeze_open);
  // New connections are forwarded again; frozen ones stay frozen.
  void Forward();

 private:
  struct Pair {
    int client = -1;
    int server = -1;  // -1: ignored (accepted while silent)
    bool frozen = false;
  };
  void Loop();
  void Accept();
  // Moves what `from` has to `to`; false when either side has closed.
  static bool Pump(int from, int to);

  int listener_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool silent_ = false;
  bool freeze_ = false;
  std::vector<Pair> pairs_;  // only the loop thread touches these
  std::thread thread_;
};

}  // namespace tarnwick::fault
