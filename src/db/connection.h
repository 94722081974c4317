#pragma once

// One PostgreSQL connection driven without blocking by the io_context of the thread that owns it.
// Internal to the database layer: callers use Database.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // before Asio

#include <boost/asio/io_context.hpp>

#include "db/database.h"
#include "utils/error.h"
#include "utils/task.h"

struct pg_conn;  // libpq's PGconn

namespace tarnwick::db {

// Collapses every run of newlines, tabs and blanks into one blank and trims both ends, so that
// libpq's multi-line messages fit the one-line error texts that reach HTTP clients.
[[nodiscard]] std::string OneLine(std::string_view text);

class Connection {
 public:
  // Connects without blocking the thread; fails with libpq's message on one line.
  [[nodiscard]] static Task<Result<std::unique_ptr<Connection>>> Open(
      boost::asio::io_context& io, const ConnectionSettings& settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one statement with text parameters and reads its whole result. With `prepare`, the
  // statement text is prepared on this connection the first time it is seen.
  [[nodiscard]] Task<Result<QueryResult>> Execute(std::string_view sql,
                                                  std::span<const std::string_view> params,
                                                  bool prepare);

  // False once the connection can no longer carry statements: libpq saw it fail, the server said
  // it is ending the session, or it is left in a state a next statement cannot start from.
  [[nodiscard]] bool Usable() const noexcept;

  // Usable(), after reading whatever the server sent while the connection sat idle: a server
  // that closed the session while it was idle left an end-of-file and usually a FATAL notice.
  [[nodiscard]] bool CheckIdle();

 private:
  struct Finisher {
    void operator()(pg_conn* conn) const noexcept;
  };

  Connection(boost::asio::io_context& io, pg_conn* conn);

  [[nodiscard]] Task<Status> Flush();
  [[nodiscard]] Task<Result<QueryResult>> Collect();
  [[nodiscard]] Task<Status> Prepare(const std::string& sql, int param_count, std::string& name);
  [[nodiscard]] Error ConnectionError() const;
  static void ReceiveNotice(void* self, const struct pg_result* notice);

  boost::asio::io_context& io_;
  std::unique_ptr<pg_conn, Finisher> conn_;
  bool session_ended_ = false;  // the server announced the end of the session
  bool broken_ = false;         // a result we cannot continue from (COPY, lost sync)
  // Statement text to its server-side name, for statements prepared on this connection.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace tarnwick::db
