#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick {

struct UserCredential {
  std::string Id;
  std::string Username;
  std::string Password;
  std::string Role;

  friend bool operator==(const UserCredential&, const UserCredential&) = default;
};

// Reads a request body into `user` (which should be empty). The error's message is the JSON
// reader's description of the fault ("EOF", "unexpected EOF", "invalid character ...").
[[nodiscard]] Status ReadJson(std::string_view body, UserCredential& user);

// {"id":...,"username":...,"password":...,"role":...}; "id" and "password" left out when empty.
void AppendJson(std::string& out, const UserCredential& user);
// [record,record,...]
void AppendJson(std::string& out, std::span<const UserCredential> users);

}  // namespace tarnwick
