// Opening a connection: the host name looked up off the loop, libpq's start-up driven by the io
// loop, and a time limit on the whole of it.
#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "db/connection.h"
#include "db/connection_keywords.h"
#include "metrics/instruments.h"

namespace tarnwick::db {
namespace {

using boost::asio::posix::descriptor_base;

// Waits until libpq's socket is ready, or until `deadline` (then operation_aborted). The
// descriptor is registered only for the wait and released afterwards without closing: libpq
// owns the socket, and while connecting it may close it and open another under the same number.
Task<boost::system::error_code> WaitSocketUntil(boost::asio::io_context& io, int fd,
                                                descriptor_base::wait_type type,
                                                Clock::time_point deadline) {
  // Shared with both handlers: either may run after the other has resumed the coroutine.
  struct Wait {
    explicit Wait(boost::asio::io_context& io) : descriptor(io), timer(io) {}
    ~Wait() {
      if (descriptor.is_open()) descriptor.release();
    }
    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
  };
  auto wait = std::make_shared<Wait>(io);
  boost::system::error_code ec;
  wait->descriptor.assign(fd, ec);
  if (ec) co_return ec;
  wait->timer.expires_at(deadline);
  wait->timer.async_wait([wait](const boost::system::error_code& error) {
    if (!error) wait->descriptor.cancel();
  });
  co_return co_await AwaitCallback<boost::system::error_code>([&wait, type](auto resume) {
    wait->descriptor.async_wait(
        type, [wait, resume = std::move(resume)](const boost::system::error_code& error) mutable {
          wait->timer.cancel();
          // Let go now: the timer's handler may keep this state alive a little longer, and the
          // socket must be free to be watched again at once.
          wait->descriptor.release();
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

// The connect time-out libpq settled on (ours, or PGCONNECT_TIMEOUT's), which libpq itself
// applies only to blocking connects. libpq reads values below 2 seconds as 2, and 0 as none.
std::optional<std::chrono::seconds> EffectiveConnectTimeout(PGconn* conn) {
  std::optional<std::chrono::seconds> limit;
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return limit;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") != 0 || option->val == nullptr) continue;
    const std::size_t length = std::strlen(option->val);
    int seconds = 0;
    const auto [end, error] = std::from_chars(option->val, option->val + length, seconds);
    if (error == std::errc() && end == option->val + length && seconds > 0) {
      limit = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(options);
  return limit;
}

long long WholeSeconds(std::chrono::milliseconds duration) {
  return std::max<long long>(1, (duration.count() + 999) / 1000);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// A host of a list with its port, tried on its own: libpq applies one deadline to a whole
// non-blocking attempt, so a first host that accepts and never answers would use up the time of
// every host after it. A port list that does not match the hosts goes to libpq whole, which names
// the mismatch.
struct Target {
  std::string host;
  std::string port;
};

std::vector<Target> Targets(const ConnectionSettings& settings) {
  if (settings.host.find(',') == std::string::npos) return {{settings.host, settings.port}};
  const std::vector<std::string> hosts = SplitList(settings.host);
  const std::vector<std::string> ports = SplitList(settings.port);
  if (ports.size() != 1 && ports.size() != hosts.size()) {
    return {{settings.host, settings.port}};
  }
  std::vector<Target> targets;
  targets.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    targets.push_back({hosts[i], ports.size() == 1 ? ports[0] : ports[i]});
  }
  return targets;
}

}  // namespace

bool WritableServerRequired() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment after start-up.
  const char* wanted = std::getenv("PGTARGETSESSIONATTRS");
  if (wanted == nullptr || *wanted == '\0') return true;
  return std::strcmp(wanted, "read-write") == 0 || std::strcmp(wanted, "primary") == 0;
}

Task<Result<std::shared_ptr<Connection>>> Connection::Open(boost::asio::io_context& io,
                                                           const ConnectionSettings& settings,
                                                           const ConnectOptions& options,
                                                           ConnectionOwner& owner) {
  const std::vector<Target> targets = Targets(settings);
  std::string failures;
  ErrorKind kind = ErrorKind::kOther;
  for (const Target& target : targets) {
    auto opened = co_await OpenHost(io, target.host, target.port, settings, options, owner);
    if (opened) {
      metrics::CountConnectAttempt(metrics::ConnectOutcome::kOk);
      co_return opened;
    }
    if (targets.size() == 1) {
      metrics::CountConnectAttempt(opened.error().kind == ErrorKind::kTimedOut
                                       ? metrics::ConnectOutcome::kTimeout
                                       : metrics::ConnectOutcome::kFailed);
      co_return opened;
    }
    // Every host's reason, one after another, as libpq reports a list it tried itself.
    if (!failures.empty()) failures += ' ';
    failures += opened.error().message;
    kind = opened.error().kind;
  }
  metrics::CountConnectAttempt(kind == ErrorKind::kTimedOut ? metrics::ConnectOutcome::kTimeout
                                                            : metrics::ConnectOutcome::kFailed);
  co_return Fail(std::move(failures), kind);
}

Task<Result<std::shared_ptr<Connection>>> Connection::OpenHost(
    boost::asio::io_context& io, const std::string& host, const std::string& port,
    const ConnectionSettings& settings, const ConnectOptions& options, ConnectionOwner& owner) {
  auto looked_up = co_await LookUpHost(io, host);
  if (!looked_up) co_return Fail(std::move(looked_up).error());
  const std::optional<HostAddresses>& resolved = *looked_up;
  // The client's own defaults win where they are set: PGCONNECT_TIMEOUT and PGOPTIONS.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment after start-up.
  const bool own_connect_timeout = std::getenv("PGCONNECT_TIMEOUT") == nullptr;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above.
  const bool own_options = std::getenv("PGOPTIONS") == nullptr && options.lock_timeout.count() > 0;
  const std::string connect_timeout =
      own_connect_timeout ? std::to_string(WholeSeconds(options.timeout)) : "";
  // A peer that vanished without a word (a host that went down, a dropped route) is noticed by
  // keep-alive probes on an idle connection, and by unacknowledged data within the time-out.
  const long long seconds = WholeSeconds(options.timeout);
  const std::string keepalives_idle = std::to_string(seconds);
  const std::string keepalives_interval = std::to_string(std::max(1LL, seconds / 3));
  const std::string user_timeout = std::to_string(options.timeout.count());
  // An empty value leaves PGTARGETSESSIONATTRS to libpq.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): as above.
  const char* session_attrs = std::getenv("PGTARGETSESSIONATTRS") == nullptr ? "read-write" : "";
  const std::string server_options =
      own_options ? "-c lock_timeout=" + std::to_string(options.lock_timeout.count()) : "";
  // Keyword/value arrays with expand_dbname = 0: no value is ever parsed as a connection string,
  // so a password holding "port=1" stays a password. Empty values are skipped by libpq, which
  // then falls back on its defaults and the PG* environment variables.
  ConnectionKeywords params;
  params.Add("host", resolved ? resolved->hosts.c_str() : host.c_str());
  params.Add("port", port.c_str());
  AddSessionSettings(settings, params);
  params.Add("hostaddr", resolved ? resolved->addresses.c_str() : "");
  params.Add("connect_timeout", connect_timeout.c_str());
  params.Add("keepalives", "1");
  params.Add("keepalives_idle", keepalives_idle.c_str());
  params.Add("keepalives_interval", keepalives_interval.c_str());
  params.Add("keepalives_count", "3");
  params.Add("tcp_user_timeout", user_timeout.c_str());
  params.Add("options", server_options.c_str());
  params.Add("target_session_attrs", session_attrs);
  params.Finish();
  PGconn* raw = PQconnectStartParams(params.keywords.data(), params.values.data(), 0);
  if (raw == nullptr) co_return Fail("out of memory while starting a database connection");
  std::shared_ptr<Connection> connection(new Connection(io, raw, owner, options.require_writable));
  const auto limit = EffectiveConnectTimeout(raw);
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  if (PQstatus(raw) == CONNECTION_BAD) poll = PGRES_POLLING_FAILED;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return Fail(connection->ConnectionError());
    const int fd = PQsocket(raw);
    if (fd < 0) co_return Fail(connection->ConnectionError());
    const auto ec = co_await WaitSocketUntil(
        io, fd,
        poll == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write,
        deadline);
    if (ec == boost::asio::error::operation_aborted) {
      co_return Fail("timeout: the database did not accept the connection within " +
                         SecondsText(std::chrono::duration_cast<std::chrono::milliseconds>(*limit)),
                     ErrorKind::kTimedOut);
    }
    if (ec) co_return Fail("waiting for the database connection failed: " + ec.message());
    poll = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0 || PQenterPipelineMode(raw) != 1) {
    co_return Fail(connection->ConnectionError());
  }
  const char* reached_host = PQhost(raw);
  const char* reached_port = PQport(raw);
  connection->server_ = std::string(reached_host != nullptr ? reached_host : "") + ":" +
                        (reached_port != nullptr ? reached_port : "");
  boost::system::error_code ec;
  connection->socket_.assign(PQsocket(raw), ec);
  if (ec) co_return Fail("watching the database connection failed: " + ec.message());
  co_return connection;
}

}  // namespace tarnwick::db
