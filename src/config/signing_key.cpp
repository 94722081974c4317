#include "config/signing_key.h"

#include <algorithm>
#include <array>

#include "base/setting.h"

namespace tarnwick {
namespace {

// Every key text the project's example files, documents, scripts and tests have shown, now or
// earlier. Test keys that tests still start the server with (32 bytes and more, or the short
// ones that check that short keys still start) are not examples and not listed.
constexpr std::array<std::string_view, 4> kExampleKeys = {
    "change-me",          // deploy/example.env
    "...",                // README's sample .env
    "bench-signing-key",  // the reliability benchmarks
    "admin-test-key",     // the operator tool's tests
};

constexpr std::string_view kHowToMakeOne = "od -An -tx1 -N32 /dev/urandom | tr -d ' \\n'";

Status CheckKey(std::string_view name, std::string_view key) {
  if (!IsExampleKey(key)) return {};
  const std::string expected =
      std::string(
          "a secret key: it is an example text from Tarnwick's own files, which anyone "
          "can read (make a key with: ") +
      std::string(kHowToMakeOne) + ")";
  ReportBadSetting(name, key, expected);
  std::string text(name);
  text.append("=\"").append(key).append("\" is not ").append(expected);
  return Fail(std::move(text));
}

}  // namespace

bool IsExampleKey(std::string_view key) {
  return std::ranges::find(kExampleKeys, key) != kExampleKeys.end();
}

std::vector<std::string> PreviousKeysFromEnvironment() {
  std::vector<std::string> keys;
  auto text = SettingText("TARNWICK_JWT_PREVIOUS_KEYS");
  if (!text || text->empty()) return keys;
  std::string_view rest = *text;
  bool empty_item = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item.empty()) {
      empty_item = true;
    } else {
      keys.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (empty_item) {
    ReportBadSetting("TARNWICK_JWT_PREVIOUS_KEYS", *text,
                     "a comma-separated list of keys without empty items");
  }
  return keys;
}

Status CheckSigningKeys(const TokenConfig& token) {
  if (auto checked = CheckKey("JWT_SIGNATURE_KEY", token.JwtSignatureKey); !checked) {
    return checked;
  }
  for (const std::string& previous : token.PreviousSignatureKeys) {
    if (auto checked = CheckKey("TARNWICK_JWT_PREVIOUS_KEYS", previous); !checked) return checked;
  }
  return {};
}

std::vector<std::string> ShortKeyWarnings(const TokenConfig& token) {
  std::vector<std::string> warnings;
  auto warn = [&warnings](std::string_view name, std::string_view key) {
    if (key.size() >= kShortestSafeKeyBytes) return;
    warnings.push_back("warning: " + std::string(name) + " holds a key of " +
                       std::to_string(key.size()) + " bytes; a key shorter than " +
                       std::to_string(kShortestSafeKeyBytes) +
                       " bytes can be found by guessing against any token (make a key with: " +
                       std::string(kHowToMakeOne) + ")");
  };
  warn("JWT_SIGNATURE_KEY", token.JwtSignatureKey);
  for (const std::string& previous : token.PreviousSignatureKeys) {
    warn("TARNWICK_JWT_PREVIOUS_KEYS", previous);
  }
  return warnings;
}

}  // namespace tarnwick
