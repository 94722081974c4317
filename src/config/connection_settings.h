#pragma once

#include "config/config.h"
#include "db/database.h"

namespace tarnwick {

// The database settings, TLS options included, as the database layer takes them: the server, its
// configuration check and the operator's tool reach the database alike.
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

}  // namespace tarnwick
