#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarnwick {

// The optional settings of the layers (limits, pool sizes, switches), read from the environment
// once at start-up, before any thread that could change it runs. A value that is unset or does
// not read as the setting's kind counts as unset, so the caller's default holds.

// The variable's text, when it is set.
[[nodiscard]] std::optional<std::string_view> SettingText(const char* name);

// A whole number above zero.
template <class T>
[[nodiscard]] std::optional<T> PositiveSetting(const char* name) {
  auto text = SettingText(name);
  if (!text) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || !(value > 0)) {
    return std::nullopt;
  }
  return value;
}

// Seconds, fractions allowed ("60", "0.5"), to the millisecond; zero or more, up to about 31
// years (beyond that a limit is as good as none).
[[nodiscard]] std::optional<std::chrono::milliseconds> SecondsSetting(const char* name);

// Whether the variable says "0", "off" or "false".
[[nodiscard]] bool SwitchedOff(const char* name);

}  // namespace tarnwick
