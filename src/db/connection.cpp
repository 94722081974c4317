#include "db/connection.h"

#include <libpq-fe.h>

#include <cstring>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "db/result_error.h"
#include "metrics/instruments.h"

namespace tarnwick::db {
namespace {

using boost::asio::posix::descriptor_base;

// Past this many distinct texts on one connection, further ones run unprepared: statement texts
// are meant to be constants, and a caller that builds them on the fly must not grow the server's
// memory without end.
constexpr std::size_t kMaxPreparedPerConnection = 256;

bool IsFatalSeverity(const char* severity) {
  return severity != nullptr &&
         (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

// The server's code for a lock that was not granted in time (lock_timeout, or NOWAIT).
constexpr std::string_view kLockNotAvailable = "55P03";

}  // namespace

Error ResultError(const PGresult* result, const PGconn* conn) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (severity != nullptr && primary != nullptr && code != nullptr) {
    return NewError(OneLine(std::string(severity) + ": " + primary + " (SQLSTATE " + code + ")"),
                    code == kLockNotAvailable ? ErrorKind::kTimedOut : ErrorKind::kOther);
  }
  std::string text = OneLine(PQresultErrorMessage(result));
  if (text.empty()) text = OneLine(PQerrorMessage(conn));
  if (text.empty()) text = "the database reported a failure without a message";
  return NewError(std::move(text));
}

void CompleteLater(boost::asio::io_context& io, Statement& statement, Result<QueryResult> outcome) {
  statement.outcome.emplace(std::move(outcome));
  boost::asio::post(io, [waiting = statement.waiting] { waiting.resume(); });
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

void Connection::Finisher::operator()(pg_conn* conn) const noexcept { PQfinish(conn); }

Connection::Connection(boost::asio::io_context& io, pg_conn* conn, ConnectionOwner& owner,
                       bool require_writable)
    : io_(io), owner_(owner), conn_(conn), socket_(io), require_writable_(require_writable) {
  // libpq prints notices on standard error by default; the service writes no log of its own,
  // so notices are dropped, except that a FATAL one marks the session as ended.
  PQsetNoticeReceiver(conn_.get(), &Connection::ReceiveNotice, this);
}

Connection::~Connection() {
  // libpq closes the socket in PQfinish; the descriptor object must only let go of it.
  if (socket_.is_open()) socket_.release();
}

void Connection::ReceiveNotice(void* self, const PGresult* notice) {
  if (IsFatalSeverity(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED))) {
    static_cast<Connection*>(self)->session_ended_ = true;
  }
}

Error Connection::ConnectionError() const {
  std::string text = OneLine(PQerrorMessage(conn_.get()));
  if (text.empty()) text = "the database connection failed without a message";
  return NewError(std::move(text));
}

bool Connection::Usable() const noexcept {
  if (ended_ || broken_ || session_ended_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
  // With nothing in flight the session must be outside any transaction block.
  return !in_flight_.empty() || PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::ServerReadOnly() const noexcept {
  // libpq's target_session_attrs checked both in_hot_standby and default_transaction_read_only
  // at connect. Only the second can change during a session: a primary turns into a standby only
  // through a restart, which ends its sessions. Absent (an older server, a pooler that passes on
  // only some parameters) counts as writable; the statements' own SQLSTATE still tells.
  const char* value = PQparameterStatus(conn_.get(), "default_transaction_read_only");
  return value != nullptr && std::strcmp(value, "on") == 0;
}

void Connection::RetireFor(const char* sqlstate) noexcept {
  if (sqlstate == nullptr) return;
  const std::string_view code(sqlstate);
  // 25006: a write on a read-only server (a standby, or one switched to read-only); 57P01-57P03:
  // the server is shutting down, crashed or cannot take connections yet; class 08: the
  // connection itself is failing. Whatever follows on this connection would fail the same way.
  if (code == "25006") {
    if (require_writable_) read_only_ = retiring_ = true;
  } else if (code == "57P01" || code == "57P02" || code == "57P03" || code.starts_with("08")) {
    retiring_ = true;
  }
}

bool Connection::CheckIdle() {
  if (retiring_ || !Usable()) return false;
  // Reads without waiting: nothing to read costs one recv that would block. PQisBusy then parses
  // what arrived, which hands a FATAL message to the notice receiver.
  if (PQconsumeInput(conn_.get()) == 0) return false;
  (void)PQisBusy(conn_.get());
  return Usable();
}

Clock::time_point Connection::OldestSent() const noexcept {
  return in_flight_.empty() ? Clock::time_point::max() : in_flight_.front().sent;
}

Clock::time_point Connection::EarliestDeadline() const noexcept {
  Clock::time_point earliest = Clock::time_point::max();
  for (const InFlightEntry& entry : in_flight_) {
    earliest = std::min(earliest, entry.statement->deadline);
  }
  return earliest;
}

void Connection::SetCork(bool on) noexcept {
  // Unix sockets refuse the option; they need no coalescing anyway.
  const int value = on ? 1 : 0;
  (void)::setsockopt(PQsocket(conn_.get()), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  corked_ = on;
}

Status Connection::Send(Statement& statement, bool prepare) {
  PGconn* conn = conn_.get();
  // libpq reads text parameters up to their NUL, so each one needs a terminated copy.
  const std::size_t count = statement.params.size();
  if (scratch_.size() < count) scratch_.resize(count);
  pointers_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    scratch_[i].assign(statement.params[i]);
    pointers_.push_back(scratch_[i].c_str());
  }
  const int params = static_cast<int>(count);
  // libpq flushes at every Sync; the second statement of a batch holds the packet back until
  // Flush, so that a batch leaves in one write and wakes the server once.
  if (batch_ == 1 && !corked_) SetCork(true);

  InFlightEntry entry{.statement = &statement,
                      .sent = Clock::now(),
                      .prepared_text = {},
                      .phase = 1,
                      .result = {},
                      .failure = {}};
  const std::string* name = nullptr;
  if (prepare) {
    if (auto found = prepared_.find(statement.sql); found != prepared_.end()) {
      // A text whose Prepare is still in flight runs unprepared this once: a Prepare that
      // fails must leave no statement behind it referring to its name.
      if (found->second.ready) name = &found->second.name;
    } else if (prepared_.size() < kMaxPreparedPerConnection) {
      const std::string text(statement.sql);
      Prepared& fresh = prepared_[text];
      fresh.name = "tarnwick_" + std::to_string(next_name_++);
      // Prepare and execute share one Sync: a Prepare that fails aborts the execute, and the
      // statement reports the Prepare's error, as it would unpipelined.
      if (PQsendPrepare(conn, fresh.name.c_str(), text.c_str(), params, nullptr) == 0) {
        prepared_.erase(text);
        return Abandon();
      }
      name = &fresh.name;
      entry.prepared_text = text;
      entry.phase = 0;
    }
  }
  const int sent =
      name != nullptr
          ? PQsendQueryPrepared(conn, name->c_str(), params, pointers_.data(), nullptr, nullptr, 0)
          : PQsendQueryParams(conn, std::string(statement.sql).c_str(), params, nullptr,
                              pointers_.data(), nullptr, nullptr, 0);
  // A statement that could not be queued whole leaves the protocol in an unknown state.
  if (sent == 0 || PQpipelineSync(conn) == 0) return Abandon();
  if (in_flight_.empty()) lane_ = statement.lane;
  last_used_ = entry.sent;
  in_flight_.push_back(std::move(entry));
  ++batch_;
  return {};
}

std::unexpected<Error> Connection::Abandon() {
  Error error = ConnectionError();
  End(error);
  return std::unexpected(std::move(error));
}

void Connection::Flush() {
  batch_ = 0;
  if (corked_) SetCork(false);
  if (ended_ || writing_) return;
  const int flushed = PQflush(conn_.get());
  if (flushed < 0) {
    End(ConnectionError());
    return;
  }
  if (flushed > 0) WaitWritable();
}

void Connection::WaitWritable() {
  Watch(descriptor_base::wait_write, writing_, &Connection::Flush);
}

void Connection::WaitReadable() {
  Watch(descriptor_base::wait_read, reading_, &Connection::OnReadable);
}

void Connection::Watch(descriptor_base::wait_type type, bool& pending, void (Connection::*then)()) {
  pending = true;
  // The handler holds the connection: the owner may drop it while the wait is pending.
  socket_.async_wait(
      type, [self = shared_from_this(), &pending, then](const boost::system::error_code& error) {
        pending = false;
        if (self->ended_) return;
        if (error) {
          self->End(NewError("waiting for the database connection failed: " + error.message()));
          return;
        }
        ((*self).*then)();
      });
}

void Connection::OnReadable() {
  PGconn* conn = conn_.get();
  // On failure libpq marks the connection bad; a statement in flight may still hold the
  // server's last words (a FATAL message), which TakeResults hands to it.
  const bool read = PQconsumeInput(conn) != 0;
  std::vector<Statement*> done;
  TakeResults(done);
  if (!read || !Usable()) {
    for (Statement* statement : done) {
      boost::asio::post(io_, [waiting = statement->waiting] { waiting.resume(); });
    }
    End(broken_ ? NewError("the database connection was closed after a COPY statement")
                : ConnectionError());
    return;
  }
  if (require_writable_ && !retiring_ && ServerReadOnly()) read_only_ = retiring_ = true;
  if (retiring_ && in_flight_.empty()) {
    for (Statement* statement : done) {
      boost::asio::post(io_, [waiting = statement->waiting] { waiting.resume(); });
    }
    if (read_only_) metrics::CountReadOnlyClose();
    End(NewError(read_only_ ? "the database server no longer takes writes"
                            : "the database server is going away"));
    return;
  }
  // Reading may have made room for libpq's pending output.
  if (!writing_ && PQflush(conn) > 0) WaitWritable();
  WaitReadable();
  if (!done.empty()) owner_.OnAnswered(*this);
  // Resumed last, with this connection and the pool in order: a resumed request may send its
  // next statement at once.
  for (Statement* statement : done) statement->waiting.resume();
}

void Connection::TakeResults(std::vector<Statement*>& done) {
  PGconn* conn = conn_.get();
  while (!in_flight_.empty() && PQisBusy(conn) == 0) {
    PGresult* raw = PQgetResult(conn);
    InFlightEntry& front = in_flight_.front();
    if (raw == nullptr) {
      // The end of one statement's results; at the Sync stage it means nothing more yet.
      if (front.phase == 2) break;
      ++front.phase;
      continue;
    }
    QueryResult result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_PIPELINE_SYNC:
        FinishFront(done);
        break;
      case PGRES_PIPELINE_ABORTED:
        break;  // the execute behind a failed Prepare; the Prepare's error stands
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (front.phase == 1 && !front.result && !front.failure)
          front.result.emplace(std::move(result));
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks the COPY sub-protocol; the connection cannot be brought back to
        // idle, so it is closed instead.
        front.failure = NewError("COPY statements are not supported");
        FinishFront(done);
        broken_ = true;
        return;
      default:
        if (IsFatalSeverity(PQresultErrorField(raw, PG_DIAG_SEVERITY_NONLOCALIZED))) {
          session_ended_ = true;
        }
        RetireFor(PQresultErrorField(raw, PG_DIAG_SQLSTATE));
        if (!front.failure) front.failure = ResultError(raw, conn);
        break;
    }
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  // A statement whose results ended with the connection keeps the server's error for itself.
  if (PQstatus(conn) == CONNECTION_BAD && !in_flight_.empty() && in_flight_.front().failure) {
    FinishFront(done);
  }
}

void Connection::FinishFront(std::vector<Statement*>& done) {
  InFlightEntry entry = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (!entry.prepared_text.empty()) {
    auto found = prepared_.find(entry.prepared_text);
    // A Prepare that failed leaves nothing on the server: the next use prepares afresh.
    if (found != prepared_.end()) {
      if (entry.failure) {
        prepared_.erase(found);
      } else {
        found->second.ready = true;
      }
    }
  }
  Statement& statement = *entry.statement;
  if (entry.failure) {
    statement.outcome.emplace(std::unexpected(std::move(*entry.failure)));
  } else if (entry.result) {
    statement.outcome.emplace(std::move(*entry.result));
  } else {
    statement.outcome.emplace(std::unexpected(ConnectionError()));
  }
  done.push_back(&statement);
}

void Connection::Start() { WaitReadable(); }

void Connection::End(const Error& error) {
  const auto keep = shared_from_this();  // the owner may drop its reference below
  const bool was_ended = ended_;
  ended_ = true;  // before the cancel, so that the cancelled handlers see it
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  while (!in_flight_.empty()) {
    InFlightEntry entry = std::move(in_flight_.front());
    in_flight_.pop_front();
    CompleteLater(io_, *entry.statement, std::unexpected(entry.failure ? *entry.failure : error));
  }
  if (socket_.is_open()) socket_.release();
  conn_.reset();
  if (!was_ended) owner_.OnEnded(*this);
}

}  // namespace tarnwick::db
