#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// A setting the server reads, as the configuration check shows it.
struct KnownSetting {
  std::string_view name;
  // What applies while it is unset, in words where it is not one value ("one per core"); empty
  // for a required setting.
  std::string_view default_text;
  // Shown as "*" only: passwords, keys and anything else that grants access.
  bool secret = false;
};

// Every setting of the server, in the order the check lists them. A new setting gets a row in
// known_settings.cpp.
[[nodiscard]] std::span<const KnownSetting> KnownSettings();

// Whether a value under `name` must never be shown: a secret of the table, or a name that says
// it holds a password, a key, a secret or a token.
[[nodiscard]] bool IsSecretSetting(std::string_view name);

// A text of BadSettings() (`NAME="value" is not ...`) fit to be shown: the value of a secret
// setting replaced by "*".
[[nodiscard]] std::string ShownBadSetting(std::string_view text);

}  // namespace tarnwick
