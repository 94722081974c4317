#include "db/connection.h"

#include <libpq-fe.h>

#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::db {
namespace {

using boost::asio::posix::descriptor_base;

// Past this many distinct texts on one connection, further ones run unprepared: statement texts
// are meant to be constants, and a caller that builds them on the fly must not grow the server's
// memory without end.
constexpr std::size_t kMaxPreparedPerConnection = 256;

// Waits until libpq's socket is ready. The descriptor is registered only for the wait and
// released afterwards without closing: libpq owns the socket, and during a connection attempt it
// may close it and open another, possibly under the same number.
Task<boost::system::error_code> WaitSocket(boost::asio::io_context& io, int fd,
                                           descriptor_base::wait_type type) {
  boost::asio::posix::stream_descriptor descriptor(io);
  boost::system::error_code ec;
  descriptor.assign(fd, ec);
  if (ec) co_return ec;
  struct Releaser {
    boost::asio::posix::stream_descriptor& descriptor;
    ~Releaser() { descriptor.release(); }
  } releaser{descriptor};
  co_return co_await AwaitCallback<boost::system::error_code>([&descriptor, type](auto resume) {
    descriptor.async_wait(
        type, [resume = std::move(resume)](const boost::system::error_code& error) mutable {
          resume(error);
        });
  });
}

// libpq looks host names up with a blocking getaddrinfo inside PQconnectStartParams, which would
// stall every request of this io thread for as long as the resolver takes (seconds when a name
// server does not answer). So one host name is looked up here without blocking, and libpq gets
// the addresses as hostaddr, with the name repeated as host for its messages. Socket
// directories, address literals and host lists go to libpq as they are.
struct HostAddresses {
  std::string hosts;
  std::string addresses;
};

Task<Result<std::optional<HostAddresses>>> LookUpHost(boost::asio::io_context& io,
                                                      const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@' ||
      host.find(',') != std::string::npos) {
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) co_return std::nullopt;

  using Resolver = boost::asio::ip::tcp::resolver;
  Resolver resolver(io);
  auto [error, results] =
      co_await AwaitCallback<std::pair<boost::system::error_code, Resolver::results_type>>(
          [&resolver, &host](auto resume) {
            resolver.async_resolve(
                host, "0", Resolver::numeric_service,
                [resume = std::move(resume)](const boost::system::error_code& failure,
                                             Resolver::results_type found) mutable {
                  resume(std::make_pair(failure, std::move(found)));
                });
          });
  if (error) {
    co_return Fail("could not translate host name \"" + host + "\" to address: " + error.message());
  }
  HostAddresses out;
  std::set<std::string> seen;
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    if (!seen.insert(address).second) continue;
    if (!out.hosts.empty()) {
      out.hosts += ',';
      out.addresses += ',';
    }
    out.hosts += host;
    out.addresses += address;
  }
  if (out.addresses.empty()) {
    co_return Fail("could not translate host name \"" + host + "\" to address");
  }
  co_return out;
}

bool IsFatalSeverity(const char* severity) {
  return severity != nullptr &&
         (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

// "<severity>: <primary message> (SQLSTATE <code>)" for an error the server sent; libpq's own
// message for one it made up itself (a lost connection), which carries no SQLSTATE.
Error ResultError(const PGresult* result, const PGconn* conn) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  if (severity == nullptr) severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (severity != nullptr && primary != nullptr && code != nullptr) {
    return NewError(OneLine(std::string(severity) + ": " + primary + " (SQLSTATE " + code + ")"));
  }
  std::string text = OneLine(PQresultErrorMessage(result));
  if (text.empty()) text = OneLine(PQerrorMessage(conn));
  if (text.empty()) text = "the database reported a failure without a message";
  return NewError(std::move(text));
}

}  // namespace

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

Connection::Connection(boost::asio::io_context& io, pg_conn* conn) : io_(io), conn_(conn) {
  // libpq prints notices on standard error by default; the service writes no log of its own,
  // so notices are dropped, except that a FATAL one marks the session as ended.
  PQsetNoticeReceiver(conn_.get(), &Connection::ReceiveNotice, this);
}

Connection::~Connection() = default;

void Connection::ReceiveNotice(void* self, const PGresult* notice) {
  if (IsFatalSeverity(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED))) {
    static_cast<Connection*>(self)->session_ended_ = true;
  }
}

Task<Result<std::unique_ptr<Connection>>> Connection::Open(boost::asio::io_context& io,
                                                           const ConnectionSettings& settings) {
  auto looked_up = co_await LookUpHost(io, settings.host);
  if (!looked_up) co_return Fail(std::move(looked_up).error());
  const std::optional<HostAddresses>& resolved = *looked_up;
  // Keyword/value arrays with expand_dbname = 0: no value is ever parsed as a connection string,
  // so a password holding "port=1" stays a password. Empty values are skipped by libpq, which
  // then falls back on its defaults and the PG* environment variables.
  const std::array<const char*, 8> keywords = {"host",   "port",    "user",     "password",
                                               "dbname", "sslmode", "hostaddr", nullptr};
  const std::array<const char*, 8> values = {
      resolved ? resolved->hosts.c_str() : settings.host.c_str(),
      settings.port.c_str(),
      settings.user.c_str(),
      settings.password.c_str(),
      settings.dbname.c_str(),
      "disable",
      resolved ? resolved->addresses.c_str() : "",
      nullptr};
  PGconn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (raw == nullptr) co_return Fail("out of memory while starting a database connection");
  std::unique_ptr<Connection> connection(new Connection(io, raw));

  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  if (PQstatus(raw) == CONNECTION_BAD) poll = PGRES_POLLING_FAILED;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return Fail(connection->ConnectionError());
    const int fd = PQsocket(raw);
    if (fd < 0) co_return Fail(connection->ConnectionError());
    const auto ec = co_await WaitSocket(
        io, fd,
        poll == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write);
    if (ec) co_return Fail("waiting for the database connection failed: " + ec.message());
    poll = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) co_return Fail(connection->ConnectionError());
  co_return connection;
}

Error Connection::ConnectionError() const {
  std::string text = OneLine(PQerrorMessage(conn_.get()));
  if (text.empty()) text = "the database connection failed without a message";
  return NewError(std::move(text));
}

bool Connection::Usable() const noexcept {
  return !broken_ && !session_ended_ && PQstatus(conn_.get()) == CONNECTION_OK &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::CheckIdle() {
  if (!Usable()) return false;
  // Reads without waiting: nothing to read costs one recv that would block. PQisBusy then parses
  // what arrived, which hands a FATAL message to the notice receiver.
  if (PQconsumeInput(conn_.get()) == 0) return false;
  (void)PQisBusy(conn_.get());
  return Usable();
}

Task<Status> Connection::Flush() {
  while (true) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) co_return Status{};
    if (flushed < 0) co_return Fail(ConnectionError());
    // Take in anything the server sends meanwhile, so neither side waits on a full buffer.
    if (PQconsumeInput(conn_.get()) == 0) co_return Fail(ConnectionError());
    const auto ec = co_await WaitSocket(io_, PQsocket(conn_.get()), descriptor_base::wait_write);
    if (ec) co_return Fail("waiting for the database connection failed: " + ec.message());
  }
}

Task<Result<QueryResult>> Connection::Collect() {
  PGconn* conn = conn_.get();
  std::optional<QueryResult> outcome;
  std::optional<Error> failure;
  while (true) {
    while (PQisBusy(conn) != 0) {
      const auto ec = co_await WaitSocket(io_, PQsocket(conn), descriptor_base::wait_read);
      if (ec) {
        broken_ = true;
        co_return Fail("waiting for the database connection failed: " + ec.message());
      }
      // On failure libpq marks the connection bad and has PQgetResult report why.
      if (PQconsumeInput(conn) == 0) break;
    }
    if (PQisBusy(conn) != 0) {
      broken_ = true;
      co_return Fail(ConnectionError());
    }
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) break;
    QueryResult result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!outcome && !failure) outcome.emplace(std::move(result));
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Nothing here speaks the COPY sub-protocol; the connection cannot be brought back to
        // idle, so it is closed instead.
        broken_ = true;
        co_return Fail("COPY statements are not supported");
      default:
        if (IsFatalSeverity(PQresultErrorField(raw, PG_DIAG_SEVERITY_NONLOCALIZED))) {
          session_ended_ = true;
        }
        if (!failure) failure = ResultError(raw, conn);
        break;
    }
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  if (failure) co_return Fail(std::move(*failure));
  if (!outcome) co_return Fail(ConnectionError());
  co_return std::move(*outcome);
}

Task<Status> Connection::Prepare(const std::string& sql, int param_count, std::string& name) {
  std::string candidate = "tarnwick_" + std::to_string(prepared_.size() + 1);
  if (PQsendPrepare(conn_.get(), candidate.c_str(), sql.c_str(), param_count, nullptr) == 0) {
    broken_ = true;
    co_return Fail(ConnectionError());
  }
  auto flushed = co_await Flush();
  if (!flushed) {
    broken_ = true;
    co_return Fail(std::move(flushed).error());
  }
  auto result = co_await Collect();
  if (!result) co_return Fail(std::move(result).error());
  prepared_.emplace(sql, candidate);
  name = std::move(candidate);
  co_return Status{};
}

Task<Result<QueryResult>> Connection::Execute(std::string_view sql,
                                              std::span<const std::string_view> params,
                                              bool prepare) {
  // libpq reads text parameters up to their NUL, so each one needs a terminated copy; a NUL
  // inside a value would cut it short without anyone noticing, so such a value is refused.
  std::vector<std::string> values;
  values.reserve(params.size());
  std::vector<const char*> pointers;
  pointers.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].find('\0') != std::string_view::npos) {
      co_return Fail("parameter $" + std::to_string(i + 1) +
                     " contains a NUL byte, which a text value cannot hold");
    }
    values.emplace_back(params[i]);
  }
  for (const std::string& value : values) pointers.push_back(value.c_str());
  const int count = static_cast<int>(values.size());
  std::string text(sql);

  const std::string* name = nullptr;
  std::string fresh_name;
  if (prepare) {
    if (auto found = prepared_.find(text); found != prepared_.end()) {
      name = &found->second;
    } else if (prepared_.size() < kMaxPreparedPerConnection) {
      auto prepared = co_await Prepare(text, count, fresh_name);
      if (!prepared) co_return Fail(std::move(prepared).error());
      name = &fresh_name;
    }
  }

  const int sent = name != nullptr ? PQsendQueryPrepared(conn_.get(), name->c_str(), count,
                                                         pointers.data(), nullptr, nullptr, 0)
                                   : PQsendQueryParams(conn_.get(), text.c_str(), count, nullptr,
                                                       pointers.data(), nullptr, nullptr, 0);
  // A statement that could not be sent whole leaves the protocol in an unknown state.
  if (sent == 0) {
    broken_ = true;
    co_return Fail(ConnectionError());
  }
  auto flushed = co_await Flush();
  if (!flushed) {
    broken_ = true;
    co_return Fail(std::move(flushed).error());
  }
  co_return co_await Collect();
}

}  // namespace tarnwick::db
