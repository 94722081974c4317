/*
 * Reads the soft descriptor limit and keeps a reserve descriptor on /dev/null, with a negative fd_
 * meaning none held.
 */
#include "runtime/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick::runtime {

std::size_t DescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool SpareDescriptor::Take() noexcept {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void SpareDescriptor::Release() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  // Without this, a later Release would close a number since reused elsewhere.
  fd_ = -1;
}

}  // namespace tarnwick::runtime
