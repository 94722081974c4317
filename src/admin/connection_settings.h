#pragma once

#include "config/config.h"
#include "db/database.h"

namespace tarnwick::admin {

// The server's database settings, TLS options included, as the database layer takes them: every
// command reaches the database the way the server does.
[[nodiscard]] inline db::ConnectionSettings ConnectionSettingsOf(const DBConfig& config) {
  return db::ConnectionSettings{.host = config.Host,
                                .port = config.Port,
                                .user = config.Username,
                                .password = config.Password,
                                .dbname = config.Database,
                                .sslmode = config.SslMode,
                                .sslrootcert = config.SslRootCert,
                                .sslcert = config.SslCert,
                                .sslkey = config.SslKey};
}

}  // namespace tarnwick::admin
