#pragma once

// The one-line error of a libpq result, as every statement of the database layer reports it.
#include "base/error.h"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace tarnwick::db {

// "<severity>: <primary message> (SQLSTATE <code>)" for an error the server sent; libpq's own
// message for one it made up itself (a lost connection), which carries no SQLSTATE.
[[nodiscard]] Error ResultError(const pg_result* result, const pg_conn* conn);

}  // namespace tarnwick::db
