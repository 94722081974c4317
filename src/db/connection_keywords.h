#pragma once

// The keyword/value pairs libpq is given for a session. Internal to the database layer.
#include <vector>

#include "db/database.h"

namespace tarnwick::db {

// Keyword/value arrays for PQconnectdbParams and PQconnectStartParams (expand_dbname = 0: no
// value is ever parsed as a connection string). Values point into strings the caller keeps
// alive until the call.
struct ConnectionKeywords {
  std::vector<const char*> keywords;
  std::vector<const char*> values;

  void Add(const char* keyword, const char* value) {
    keywords.push_back(keyword);
    values.push_back(value);
  }
  // The arrays with their closing null entries, ready for libpq.
  void Finish() { Add(nullptr, nullptr); }
};

// What the settings themselves give every session beside its host and port, so that a setting
// added to ConnectionSettings reaches the pool's connections and the migration session alike.
inline void AddSessionSettings(const ConnectionSettings& settings, ConnectionKeywords& out) {
  out.Add("user", settings.user.c_str());
  out.Add("password", settings.password.c_str());
  out.Add("dbname", settings.dbname.c_str());
  out.Add("sslmode", settings.sslmode.c_str());
  out.Add("sslrootcert", settings.sslrootcert.c_str());
  out.Add("sslcert", settings.sslcert.c_str());
  out.Add("sslkey", settings.sslkey.c_str());
}

}  // namespace tarnwick::db
