/*
 * Reads one user record from JSON and writes either one record or a list of them.
 */
#include "model/user.h"

#include "json/record.h"
#include "json/writer.h"

namespace tarnwick {

Status ReadJson(std::string_view body, UserCredential& user) {
  const json::Field fields[] = {
      {"id", user.Id},
      {"username", user.Username},
      {"password", user.Password},
      {"role", user.Role},
  };
  return json::ReadRecord(body, "UserCredential", fields);
}

void AppendJson(std::string& out, const UserCredential& user) {
  out.push_back('{');
  // The id brings the comma after it and the password the one before it, since username always
  // stands between them; without an id the object starts with the username.
  if (!user.Id.empty()) {
    out.append(R"("id":)");
    json::AppendString(out, user.Id);
    out.push_back(',');
  }
  out.append(R"("username":)");
  json::AppendString(out, user.Username);
  if (!user.Password.empty()) {
    out.append(R"(,"password":)");
    json::AppendString(out, user.Password);
  }
  out.append(R"(,"role":)");
  json::AppendString(out, user.Role);
  out.push_back('}');
}

void AppendJson(std::string& out, std::span<const UserCredential> users) {
  out.push_back('[');
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (i != 0) out.push_back(',');
    AppendJson(out, users[i]);
  }
  out.push_back(']');
}

}  // namespace tarnwick
