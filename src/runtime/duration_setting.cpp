#include "runtime/duration_setting.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tarnwick::runtime {

std::chrono::milliseconds SecondsSetting(const char* name, std::chrono::milliseconds fallback) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::string_view value(text);
  double seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Up to about 31 years; beyond that a limit is as good as none.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0 ||
      seconds > 1e9) {
    return fallback;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + 0.5));
}

}  // namespace tarnwick::runtime
