/*
 * Reads optional settings from the environment and collects the values that do not parse in one
 * list shared by the process. Readers return nullopt or false for such a value, so callers carry
 * on with their defaults and learn of the problem only through BadSettings().
 */
#include "base/setting.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace tarnwick {
namespace {

struct BadSettingList {
  std::mutex mutex;
  std::vector<std::string> texts;
};

// The list is built on first use, so a setting can be reported even during static initialisation.
BadSettingList& BadSettingsRecorded() {
  static BadSettingList list;
  return list;
}

}  // namespace

std::optional<std::string_view> SettingText(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start-up, before other threads run
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text);
}

void ReportBadSetting(std::string_view name, std::string_view text, std::string_view expected) {
  std::string line(name);
  line += "=\"";
  line += text;
  line += "\" is not ";
  line += expected;
  BadSettingList& list = BadSettingsRecorded();
  const std::scoped_lock lock(list.mutex);
  // A setting read twice (by the server and by a check of it) is one problem.
  for (const std::string& known : list.texts) {
    if (known == line) return;
  }
  list.texts.push_back(std::move(line));
}

std::vector<std::string> BadSettings() {
  BadSettingList& list = BadSettingsRecorded();
  const std::scoped_lock lock(list.mutex);
  // Returns a copy made under the lock, so the caller can walk it while further reports come in.
  return list.texts;
}

std::optional<std::chrono::milliseconds> SecondsSetting(const char* name) {
  auto text = SettingText(name);
  if (!text || text->empty()) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // Written as !(seconds >= 0) so that NaN, which from_chars accepts, is refused too. The upper
  // bound catches infinity and keeps the conversion to milliseconds in range.
  if (error != std::errc() || end != text->data() + text->size() || !(seconds >= 0) ||
      seconds > 1e9) {
    ReportBadSetting(name, *text, "a number of seconds (0 or more)");
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

bool SwitchedOff(const char* name) {
  auto text = SettingText(name);
  if (!text || text->empty()) return false;
  if (*text == "0" || *text == "off" || *text == "false") return true;
  if (*text != "1" && *text != "on" && *text != "true") {
    ReportBadSetting(name, *text, "on, off, true, false, 1 or 0");
  }
  // An unrecognised value is recorded above but still counts as not switched off.
  return false;
}

}  // namespace tarnwick
