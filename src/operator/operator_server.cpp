/*
 * Runs a small HTTP listener on an io thread of its own and answers five fixed paths for metrics,
 * health, readiness and the API document. Start parses the address, binds the socket and queues
 * Accept before it starts the thread; Accept spawns a Session for a connection it admits, and
 * Session loops over reading, Answer and writing. Sessions enter themselves in a shared list by
 * which Accept keeps to the connection cap; the list has no lock because only the listener's
 * thread touches it. Ready alone waits for outside work: it races the probe against a timer
 * through a shared ProbeWait.
 */
#include "operator/operator_server.h"

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/setting.h"
#include "metrics/instruments.h"
#include "metrics/text_writer.h"
#include "operator/openapi_document.h"
#include "runtime/descriptors.h"
#include "runtime/io_runtime.h"

namespace tarnwick::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using StringRequest = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;

// Requests to this port are a line and a few headers; anything larger is not an operator's.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// A request beyond either limit fails the read, and Session then ends the connection without an
// answer.
constexpr std::uint64_t kBodyLimit = 8 * 1024;

// The rendered page carries its renderer inline (script, styles, a search worker made from a
// blob) and needs nothing from any other site, so that is all it may use.
constexpr std::string_view kDocsPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// An empty file still counts as a page; nullopt stands for one that could not be read, which
// DocsPage turns into a 404.
std::optional<std::string> ReadPage(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return page;
}

// The probe's outcome, shared with the probe's coroutine, which may outlive the request that
// started it when it runs out of time.
struct ProbeWait {
  explicit ProbeWait(const asio::any_io_executor& executor) : timer(executor) {}
  // Serves as a signal as well as a clock: RunProbe cancels it to wake Ready early, and its expiry
  // is the time limit.
  asio::steady_timer timer;
  std::optional<Status> outcome;
};

// Both parameters are taken by value so that the coroutine's frame keeps the probe's captures and
// the shared outcome alive after Ready has given up. The outcome is stored before the timer is
// cancelled, since Ready looks at it on waking.
Task<void> RunProbe(OperatorServer::Probe probe, std::shared_ptr<ProbeWait> wait) {
  Status outcome = co_await probe();
  wait->outcome = std::move(outcome);
  wait->timer.cancel();
}

// Splits and checks an address without opening a socket. `every_address` is set only once the port
// has passed, and tells Start that the host was empty, so that it may fall back from IPv6 to IPv4.
Result<tcp::endpoint> ParseAddress(std::string_view address, bool& every_address) {
  auto fail = [&](std::string_view reason) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(reason));
  };
  // The last colon separates the port, so "[::1]:9464" gives host "[::1]" and port "9464".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops early, "-1" and "http" do not parse, and "70000"
  // parses but is above the range. Port 0 passes, and the system then picks one.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port \"" + std::string(port_text) + "\"");
  }
  every_address = host.empty();
  if (every_address) return tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Host names are not resolved: make_address takes literal addresses only, so this one name is
  // mapped by hand, and to IPv4 alone.
  if (host == "localhost") host = "127.0.0.1";
  ErrorCode parse_error;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return fail("no such host \"" + std::string(host) + "\"");
  return tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

}  // namespace

// Uses the parser Start uses, so a malformed address gives the same message in both. A port
// already in use shows only when Start binds it.
Status CheckListenAddress(std::string_view address) {
  bool every_address = false;
  auto endpoint = ParseAddress(address, every_address);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  return {};
}

OperatorOptions OperatorOptionsFromEnvironment() {
  OperatorOptions options;
  if (auto ready = SecondsSetting("TARNWICK_READY_TIMEOUT"); ready && ready->count() > 0) {
    options.ready_timeout = *ready;
  }
  if (auto wait = SecondsSetting("TARNWICK_READY_MAX_WAIT"); wait && wait->count() > 0) {
    options.ready_max_wait = *wait;
  }
  if (auto io = SecondsSetting("TARNWICK_METRICS_TIMEOUT"); io && io->count() > 0) {
    options.io_timeout = *io;
  }
  auto dir = SettingText("TARNWICK_DOCS_DIR");
  // The path is kept even when reading fails, because the 404 of /docs names it.
  options.docs_file =
      std::string(dir && !dir->empty() ? *dir : "/usr/share/tarnwick/docs") + "/index.html";
  options.docs_page = ReadPage(options.docs_file);
  if (auto cap = PositiveSetting<std::size_t>("TARNWICK_METRICS_MAX_CONNECTIONS")) {
    options.max_connections = *cap;
  }
  return options;
}

struct OperatorServer::State {
  State(const Registry& scraped, Probe readiness, OperatorOptions settings,
        const std::atomic<bool>& stop_begun)
      : registry(scraped), probe(std::move(readiness)), options(settings), stopping(stop_begun) {}

  // A connection as the cap sees it; touched on the listener's thread only.
  struct Slot {
    // Points into the coroutine frame of Session, which removes the slot before the stream is
    // destroyed.
    beast::tcp_stream* stream;
    std::uint64_t waiting_since = 0;  // while it waits for a request; 0 otherwise
    bool closing = false;             // closed to make room, not gone yet
  };

  asio::awaitable<void> Accept(tcp::acceptor acceptor) {
    // Out of descriptors (the API's clients may have taken them), the spare takes the waiting
    // connection: an operator's check is answered even then.
    runtime::SpareDescriptor spare;
    for (;;) {
      // Taken again on later rounds if it was given up and descriptors were still short.
      if (!spare.Held()) spare.Take();
      ErrorCode ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                      ec == boost::system::errc::too_many_files_open_in_system;
      if (out_of_descriptors && spare.Held()) {
        spare.Release();
        // Non-blocking, so that accept returns at once with an error, instead of stalling the io
        // thread, when the waiting client has already gone.
        acceptor.non_blocking(true, ec);
        if (!ec) socket = acceptor.accept(ec);
      }
      if (ec) {
        // Out of descriptors and the like: wait a moment instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Sessions told to close stay in the list until their coroutines end, so they are not
      // counted: with a cap of 64 and 64 sessions, one of them closing, a new connection enters
      // without costing another its place.
      if (sessions.size() - closing >= options.max_connections && !CloseLongestWaiting()) {
        socket.close(ec);  // every connection is busy with a request: this one waits its turn
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), Session(std::move(socket)), asio::detached);
    }
  }

  // Closes the connection that has waited longest for its request; false when none waits.
  bool CloseLongestWaiting() {
    // Slots at 0 are busy or already closing and are passed over. With values 5, 0 and 3, the slot
    // at 3 is chosen.
    Slot* oldest = nullptr;
    for (Slot& slot : sessions) {
      if (slot.waiting_since != 0 &&
          (oldest == nullptr || slot.waiting_since < oldest->waiting_since)) {
        oldest = &slot;
      }
    }
    if (oldest == nullptr) return false;
    metrics::CountClosedForRoom(metrics::Listener::kOperators);
    // Back to 0 at once, so that a second call before the session has ended cannot choose and
    // count it again.
    oldest->waiting_since = 0;
    oldest->closing = true;
    ++closing;
    ErrorCode ignored;
    // Only cancels the pending read; the session wakes, leaves its loop and cleans up after
    // itself, as the stream is its own.
    oldest->stream->socket().cancel(ignored);
    return true;
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request: bytes of a following request that were read along with this one
    // stay here for the next round.
    beast::flat_buffer buffer;
    sessions.push_front(Slot{.stream = &stream});
    struct Leave {
      State& state;
      std::list<Slot>::iterator slot;
      // Runs however the coroutine ends, and before the stream goes, being declared after it. List
      // iterators stay valid while other sessions come and go.
      ~Leave() {
        if (slot->closing) --state.closing;
        state.sessions.erase(slot);
      }
    } leave{*this, sessions.begin()};
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      ErrorCode ec;
      // One deadline covers both the idle wait for a request and the reading of it.
      stream.expires_after(options.io_timeout);
      // A counter, not a time: it orders the waits, and counting up before use keeps 0 free to
      // mean "not waiting".
      if (!leave.slot->closing) leave.slot->waiting_since = ++waiting_clock;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      leave.slot->waiting_since = 0;
      // The flag is checked besides the error because a cancel cannot undo a read that had already
      // finished, which then arrives without an error.
      if (ec || leave.slot->closing) break;
      StringRequest request = parser.release();
      StringResponse response = co_await Answer(request);
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      response.set(http::field::cache_control, "no-store");
      // Sets Content-Length from the body, so it must follow Answer and precede the serializer.
      response.prepare_payload();
      // HEAD: the headers of GET's answer, Content-Length included, without the body.
      http::response_serializer<http::string_body> serializer(response);
      // A fresh deadline, so that the write has its full time however long the answer took.
      stream.expires_after(options.io_timeout);
      // NOLINTNEXTLINE(bugprone-branch-clone): the two writes differ; the check sees one await
      if (request.method() == http::verb::head) {
        co_await http::async_write_header(stream, serializer,
                                          asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, serializer,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !response.keep_alive()) break;
    }
    ErrorCode ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<StringResponse> Answer(const StringRequest& request) {
    std::string_view target(request.target().data(), request.target().size());
    // Without a "?" find returns npos and substr keeps the whole target; "/metrics?x=1" becomes
    // "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));
    const bool known = path == "/metrics" || path == "/healthz" || path == "/readyz" ||
                       path == "/openapi.yaml" || path == "/docs";
    // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
    if (!known) co_return Plain(http::status::not_found, "404 page not found\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      StringResponse refused = Plain(http::status::method_not_allowed, "method not allowed\n");
      refused.set(http::field::allow, "GET, HEAD");
      co_return refused;
    }
    if (path == "/healthz") co_return Plain(http::status::ok, "ok\n");
    if (path == "/readyz") co_return co_await Ready();
    if (path == "/openapi.yaml") co_return Document();
    if (path == "/docs") co_return DocsPage();
    // Only /metrics is left here. The 11 is Beast's form of HTTP/1.1; Session replaces it with the
    // request's version.
    StringResponse response{http::status::ok, 11};
    response.set(http::field::content_type, beast::string_view(TextWriter::kContentType.data(),
                                                               TextWriter::kContentType.size()));
    response.body() = registry.Scrape();
    co_return response;
  }

  // Checks for stopping both before the probe and after the wait, as the stop may begin in
  // between. The flag guards no other data, so relaxed order is enough.
  asio::awaitable<StringResponse> Ready() {
    if (stopping.load(std::memory_order_relaxed)) {
      co_return Plain(http::status::service_unavailable, "stopping\n");
    }
    auto wait = std::make_shared<ProbeWait>(co_await asio::this_coro::executor);
    // A probe that throws never stores an outcome, so the handler stores a failure and wakes the
    // wait, which would otherwise last the full limit.
    Spawn(RunProbe(probe, wait), [wait](std::exception_ptr failure) {
      if (failure && !wait->outcome) {
        wait->outcome = Fail("the readiness probe failed");
        wait->timer.cancel();
      }
    });
    // The probe may have finished already; its cancel then found no wait to end, and waiting now
    // would last until the timer expired.
    if (!wait->outcome) {
      wait->timer.expires_after(options.ready_timeout);
      ErrorCode ignored;
      co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (stopping.load(std::memory_order_relaxed)) {
      co_return Plain(http::status::service_unavailable, "stopping\n");
    }
    // Decided by the outcome, not by how the wait ended, so an answer that arrives just as the
    // timer expires still counts.
    if (!wait->outcome) {
      co_return Plain(http::status::service_unavailable, "database: no answer within the limit\n");
    }
    if (!*wait->outcome) {
      co_return Plain(http::status::service_unavailable,
                      "database: " + wait->outcome->error().message + "\n");
    }
    co_return Plain(http::status::ok, "ready\n");
  }

  static StringResponse Document() {
    StringResponse response{http::status::ok, 11};
    response.set(http::field::content_type, "application/yaml");
    const std::string_view document = OpenApiDocument();
    response.body().assign(document.data(), document.size());
    return response;
  }

  StringResponse DocsPage() const {
    if (!options.docs_page) {
      return Plain(http::status::not_found,
                   "the API's rendered page is not installed: no " + options.docs_file + "\n");
    }
    StringResponse response{http::status::ok, 11};
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.set("Content-Security-Policy",
                 beast::string_view(kDocsPolicy.data(), kDocsPolicy.size()));
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = *options.docs_page;
    return response;
  }

  static StringResponse Plain(http::status status, std::string body) {
    StringResponse response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
  }

  const Registry& registry;
  const Probe probe;
  const OperatorOptions options;
  // Refers to the server's own flag, which is declared before state_ and so outlives this.
  const std::atomic<bool>& stopping;
  std::list<Slot> sessions;
  std::size_t closing = 0;  // of the sessions
  std::uint64_t waiting_clock = 0;
  runtime::IoThread thread;  // last: stopped and joined first, before what its work refers to
};

OperatorServer::OperatorServer(const Registry& registry, Probe probe, OperatorOptions options)
    : state_(std::make_unique<State>(registry, std::move(probe), options, stopping_)) {}

// Defined here, where State is complete, as unique_ptr needs in order to delete it.
OperatorServer::~OperatorServer() = default;

// Everything up to the listening socket happens on the caller's thread, so a failure is returned
// directly and the io thread is not started.
Result<std::uint16_t> OperatorServer::Start(std::string_view address) {
  bool every_address = false;
  auto endpoint = ParseAddress(address, every_address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto fail = [&](std::string_view step, const ErrorCode& ec) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                ec.message());
  };
  tcp::acceptor acceptor(state_->thread.context());
  ErrorCode ec;
  acceptor.open(endpoint->protocol(), ec);
  // ":port": one dual-stack socket, or IPv4 alone where the host has no IPv6.
  if (!ec && every_address) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Reached when either the open or the dual-stack option failed, so the socket may be open and is
  // closed before the IPv4 one is opened.
  if (ec && every_address) {
    ErrorCode ignored;
    acceptor.close(ignored);
    *endpoint = tcp::endpoint(tcp::v4(), endpoint->port());
    ec.clear();
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return fail("socket", ec);
  // Must precede bind: it lets a restarted process take the port while old connections still
  // linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Asked of the socket, since for ":0" the port is known only after binding.
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return fail("getsockname", ec);
  // Queued before the thread starts, so that the accept loop is there as its first work.
  asio::co_spawn(state_->thread.context(), state_->Accept(std::move(acceptor)), asio::detached);
  state_->thread.Start();
  return port;
}

}  // namespace tarnwick::metrics
