#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick {

// The optional settings of the layers (limits, pool sizes, switches), read from the environment
// once at start-up, before any thread that could change it runs. A value that is unset or empty
// leaves the caller's default. A value that is set but does not read as the setting's kind also
// leaves the default, and is recorded as a bad setting: a start refuses to go on with one, and a
// configuration check lists them all.

// The variable's text, when it is set.
[[nodiscard]] std::optional<std::string_view> SettingText(const char* name);

// Records that `name` holds `text`, which is not `expected` ("a whole number above zero").
// Readers of settings of their own kinds (lists, addresses) call it for a value they refuse.
void ReportBadSetting(std::string_view name, std::string_view text, std::string_view expected);

// Every bad setting recorded so far, in the order met, one text each:
// `TARNWICK_IO_THREADS="banana" is not a whole number above zero`.
[[nodiscard]] std::vector<std::string> BadSettings();

// A whole number above zero.
template <class T>
[[nodiscard]] std::optional<T> PositiveSetting(const char* name) {
  auto text = SettingText(name);
  if (!text || text->empty()) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || !(value > 0)) {
    ReportBadSetting(name, *text, "a whole number above zero");
    return std::nullopt;
  }
  return value;
}

// Seconds, fractions allowed ("60", "0.5"), to the millisecond; zero or more, up to about 31
// years (beyond that a limit is as good as none).
[[nodiscard]] std::optional<std::chrono::milliseconds> SecondsSetting(const char* name);

// Whether the variable says "0", "off" or "false"; "1", "on" and "true" say it is on, and any
// other value is a bad setting.
[[nodiscard]] bool SwitchedOff(const char* name);

}  // namespace tarnwick
