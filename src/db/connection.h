#pragma once

// One PostgreSQL connection in pipeline mode, driven without blocking by the io_context of the
// thread that owns it. Internal to the database layer: callers use Database.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>  // before Asio
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "db/database.h"
#include "db/statement.h"
#include "runtime/task.h"

struct pg_conn;  // libpq's PGconn

namespace tarnwick::db {

// Collapses every run of newlines, tabs and blanks into one blank and trims both ends, so that
// libpq's multi-line messages fit the one-line error texts that reach HTTP clients.
[[nodiscard]] std::string OneLine(std::string_view text);

class Connection;

// Hands `statement` its outcome and resumes it from the loop, never from inside the caller.
void CompleteLater(boost::asio::io_context& io, Statement& statement, Result<QueryResult> outcome);

// Told when statements of a connection have finished (so that queued ones can follow) and when
// the connection has ended (so that it can be replaced). Called on the connection's thread.
class ConnectionOwner {
 public:
  virtual void OnAnswered(Connection& connection) = 0;
  virtual void OnEnded(Connection& connection) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// What a connection needs to know beyond the five settings.
struct ConnectOptions {
  std::chrono::milliseconds timeout{10000};   // connect time-out unless PGCONNECT_TIMEOUT
  std::chrono::milliseconds lock_timeout{0};  // 0: not set
  // Only a server that takes writes will do (target_session_attrs=read-write, unless
  // PGTARGETSESSIONATTRS says otherwise); a connection whose server turns read-only retires.
  bool require_writable = true;
};

// Whether the client's own PGTARGETSESSIONATTRS, or our default when it is unset, asks for a
// server that takes writes.
[[nodiscard]] bool WritableServerRequired();

// Statements are sent one after another without waiting, each followed by a Sync, so each is a
// transaction of its own that fails alone; their results are read in order. The socket is
// watched for as long as the connection lives, so that a server that ends the session is seen
// at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Connects without blocking the thread; fails with libpq's message on one line, or with a
  // time-out when the server does not complete the start-up in time.
  [[nodiscard]] static Task<Result<std::shared_ptr<Connection>>> Open(
      boost::asio::io_context& io, const ConnectionSettings& settings,
      const ConnectOptions& options, ConnectionOwner& owner);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts watching the socket; until then the owner is never called.
  void Start();

  // Adds `statement` to the pipeline (prepared first when `prepare` and this text is new here).
  // The bytes leave at the next Flush. On failure the connection has ended; the statement was
  // not taken.
  [[nodiscard]] Status Send(Statement& statement, bool prepare);
  // Writes whatever Send queued, in as few packets as the kernel allows.
  void Flush();

  // Fails every statement in flight with `error` (resumed later, never here), closes the
  // socket and tells the owner.
  void End(const Error& error);

  [[nodiscard]] int InFlight() const noexcept { return static_cast<int>(in_flight_.size()); }
  // When the oldest statement in flight was sent; meaningless when none is.
  [[nodiscard]] Clock::time_point OldestSent() const noexcept;
  // The earliest deadline of a statement in flight, or time_point::max().
  [[nodiscard]] Clock::time_point EarliestDeadline() const noexcept;
  // The lane of the statements in flight; set by the first one sent to an idle connection.
  [[nodiscard]] Lane lane() const noexcept { return lane_; }

  // The server has turned read-only or is going away: the connection takes no further
  // statements and closes once those in flight have their answers.
  [[nodiscard]] bool Retiring() const noexcept { return retiring_; }
  // Whether it ended (or is retiring) because its server no longer took writes.
  [[nodiscard]] bool ServerTurnedReadOnly() const noexcept { return read_only_; }
  // The server's "host:port", as libpq reached it.
  [[nodiscard]] const std::string& Server() const noexcept { return server_; }
  // When the connection last carried a statement (or was opened).
  [[nodiscard]] Clock::time_point LastUsed() const noexcept { return last_used_; }

  // False once the connection can no longer carry statements.
  [[nodiscard]] bool Usable() const noexcept;
  // Usable(), after reading whatever the server sent while the connection sat idle.
  [[nodiscard]] bool CheckIdle();

 private:
  struct Finisher {
    void operator()(pg_conn* conn) const noexcept;
  };
  // One statement sent and not yet answered whole.
  struct InFlightEntry {
    Statement* statement;
    Clock::time_point sent;
    std::string prepared_text;  // non-empty: a Prepare of this text went first
    int phase = 0;              // 0: the Prepare's results, 1: the statement's, 2: its Sync
    std::optional<QueryResult> result;
    std::optional<Error> failure;
  };
  struct Prepared {
    std::string name;
    bool ready = false;  // the server has confirmed it
  };

  Connection(boost::asio::io_context& io, pg_conn* conn, ConnectionOwner& owner,
             bool require_writable);
  // One host (or a list libpq is left to try) with its own time limit.
  [[nodiscard]] static Task<Result<std::shared_ptr<Connection>>> OpenHost(
      boost::asio::io_context& io, const std::string& host, const std::string& port,
      const ConnectionSettings& settings, const ConnectOptions& options, ConnectionOwner& owner);

  // Whether the server reports default_transaction_read_only on (PostgreSQL 14 and later send
  // it whenever it changes).
  [[nodiscard]] bool ServerReadOnly() const noexcept;
  // Retires the connection for a statement's SQLSTATE that says the server will not take
  // writes, or is going away.
  void RetireFor(const char* sqlstate) noexcept;

  void WaitReadable();
  void WaitWritable();
  void Watch(boost::asio::posix::descriptor_base::wait_type type, bool& pending,
             void (Connection::*then)());
  void OnReadable();
  // Reads every result that has arrived; moves finished statements to `done`.
  void TakeResults(std::vector<Statement*>& done);
  void FinishFront(std::vector<Statement*>& done);
  void SetCork(bool on) noexcept;
  [[nodiscard]] Error ConnectionError() const;
  // Ends the connection with its error, for a statement that could not be queued whole.
  [[nodiscard]] std::unexpected<Error> Abandon();
  static void ReceiveNotice(void* self, const struct pg_result* notice);

  boost::asio::io_context& io_;
  ConnectionOwner& owner_;
  std::unique_ptr<pg_conn, Finisher> conn_;
  boost::asio::posix::stream_descriptor socket_;  // libpq's socket, watched but not owned
  std::deque<InFlightEntry> in_flight_;
  Lane lane_ = Lane::kLookup;
  bool ended_ = false;
  bool session_ended_ = false;  // the server announced the end of the session
  bool broken_ = false;         // a result we cannot continue from (COPY)
  bool reading_ = false;        // a wait for input is pending
  bool writing_ = false;        // a wait for room to write is pending
  bool corked_ = false;
  bool require_writable_ = true;
  bool retiring_ = false;
  bool read_only_ = false;  // retiring because the server took no writes
  Clock::time_point last_used_ = Clock::now();
  std::string server_;
  int batch_ = 0;  // statements sent since the last Flush
  std::uint64_t next_name_ = 1;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_;
  std::vector<std::string> scratch_;  // NUL-terminated copies of parameters
  std::vector<const char*> pointers_;
};

}  // namespace tarnwick::db
