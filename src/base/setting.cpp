/*
 * Reads environment variables afresh on each call and turns them into optional values or a switch.
 */
#include "base/setting.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tarnwick {

std::optional<std::string_view> SettingText(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before other threads run
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

std::optional<std::chrono::milliseconds> SecondsSetting(const char* name) {
  auto text = SettingText(name);
  if (!text) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // The whole text must parse: "5s" stops at the s and is rejected. The negated comparison also
  // refuses NaN, and the upper bound keeps infinity away from llround.
  if (text->empty() || error != std::errc() || end != text->data() + text->size() ||
      !(seconds >= 0) || seconds > 1e9) {
    return std::nullopt;
  }
  // "0.5" becomes 500.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Matching is case-sensitive, and an unset variable gives false.
bool SwitchedOff(const char* name) {
  auto text = SettingText(name);
  return text && (*text == "0" || *text == "off" || *text == "false");
}

}  // namespace tarnwick
