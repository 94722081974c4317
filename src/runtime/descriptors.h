#pragma once

#include <cstddef>

namespace tarnwick::runtime {

// How many descriptors the process may hold open (the soft RLIMIT_NOFILE); 0 when unlimited or
// unknown.
[[nodiscard]] std::size_t DescriptorLimit() noexcept;

// One descriptor held in reserve for the moment the process runs out: an accept loop that meets
// EMFILE gives it up, takes the waiting connection with it, and makes room before it takes the
// spare again. Without it, a listener at the limit can neither take a connection nor tell its
// client anything, and the kernel's backlog stays full.
class SpareDescriptor {
 public:
  SpareDescriptor() { Take(); }
  ~SpareDescriptor() { Release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Opens the spare unless it is held; false when the process is still out of descriptors.
  bool Take() noexcept;
  // Closes the spare, so that the next descriptor the process opens can have its number.
  void Release() noexcept;
  [[nodiscard]] bool Held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::runtime
