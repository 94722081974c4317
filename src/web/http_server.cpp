#include "web/http_server.h"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>  // before Asio: its coroutine support uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "metrics/instruments.h"
#include "runtime/io_runtime.h"
#include "utils/cancellation.h"
#include "utils/console.h"
#include "utils/setting.h"
#include "utils/task.h"
#include "web/context.h"
#include "web/debug_print.h"
#include "web/phase_timer.h"
#include "web/recovery.h"
#include "web/request_log.h"
#include "web/serve_bytes.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;
// Sockets bound to a concrete io_context executor: no type-erased executor on the hot path.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

// Request line and headers together; larger gets 431.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// Request body; larger gets 413.
constexpr std::uint64_t kBodyLimit = 1u << 20;
// The longest header name or value accepted. Beast's own header container keeps field sizes in
// 16 bits and throws std::length_error beyond this; no field that large is ever let through, so
// nothing built on Beast's containers later can blow up on one.
constexpr std::size_t kFieldLimit = 65533;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kReadSize;
// The most one write call is given, as Asio's own whole-buffer writes do.
constexpr std::size_t kWriteChunk = 64 * 1024;
// How much a rejected client may still send after the answer before the socket is closed. Closing
// with unread input makes the kernel send a reset, which can destroy the answer in flight.
constexpr std::size_t kDrainLimit = 1u << 20;
// Buffers that grew for one large request are given back afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;
constexpr std::size_t kKeptResponseCapacity = 8u << 20;

std::string_view ToStd(beast::string_view text) { return {text.data(), text.size()}; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void AppendInt(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// "Date: Wed, 05 Nov 2025 08:21:37 GMT\r\n", formatted once per second and thread.
std::string_view DateHeader() {
  struct Cache {
    std::time_t second = -1;
    char text[64] = {};
    std::size_t length = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cache.length =
        std::strftime(cache.text, sizeof cache.text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.length);
}

void AppendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  AppendInt(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view reason =
      ToStd(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
  if (reason == "<unknown-status>") {
    out.append("status code ");
    AppendInt(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ClientIp(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string text;
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text = ClientIp(address);
  }
  text.push_back(':');
  AppendInt(text, endpoint.port());
  return text;
}

// The request line and header fields, copied out of the read buffer: the buffer moves its
// contents when it makes room for the body, which would leave views into it dangling.
struct RequestHead {
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string bytes;
  Span method;
  Span target;
  std::vector<std::pair<Span, Span>> fields;
  int version = 11;
  bool expect_continue = false;

  void Clear() {
    bytes.clear();
    fields.clear();
    version = 11;
    expect_continue = false;
  }
  Span Add(std::string_view text) {
    Span span{bytes.size(), text.size()};
    bytes.append(text);
    return span;
  }
  [[nodiscard]] std::string_view View(Span span) const {
    return std::string_view(bytes).substr(span.offset, span.length);
  }
};

// A request parser that stores into RequestHead and a body string. Next to what Beast checks, it
// refuses header fields above kFieldLimit (431) and any Transfer-Encoding other than a lone
// "chunked": Beast would take "chunked, gzip" as a request without body and read the body as
// the next request.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, std::string& body) : head_(head), body_(body) {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
  }

 private:
  void on_request_impl(http::verb /*method*/, beast::string_view method, beast::string_view target,
                       int version, ErrorCode& /*ec*/) override {
    head_.method = head_.Add(ToStd(method));
    head_.target = head_.Add(ToStd(target));
    head_.version = version;
  }
  void on_response_impl(int /*status*/, beast::string_view /*reason*/, int /*version*/,
                        ErrorCode& /*ec*/) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     ErrorCode& ec) override {
    if (name.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = http::error::header_limit;
      return;
    }
    std::string_view trimmed = TrimBlanks(ToStd(value));
    if (field == http::field::transfer_encoding && !EqualsIgnoreCase(trimmed, "chunked")) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (field == http::field::expect && EqualsIgnoreCase(trimmed, "100-continue")) {
      head_.expect_continue = true;
    }
    head_.fields.emplace_back(head_.Add(ToStd(name)), head_.Add(ToStd(value)));
  }
  void on_header_impl(ErrorCode& /*ec*/) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& /*ec*/) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, ErrorCode& /*ec*/) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                            ErrorCode& /*ec*/) override {}
  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view data,
                                 ErrorCode& /*ec*/) override {
    body_.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(ErrorCode& /*ec*/) override {}

  RequestHead& head_;
  std::string& body_;
};

// The time limits of a connection's phases; zero switches one off.
struct Limits {
  std::chrono::milliseconds header{0};  // the request line and headers
  std::chrono::milliseconds body{0};    // the body, once the headers are in
  std::chrono::milliseconds write{0};   // an answer, counted as time without progress
  std::chrono::milliseconds idle{0};    // a kept-alive connection between requests
};

// Every connection of one io thread, so that a graceful stop can reach the idle ones. Touched on
// that thread only.
class ConnectionList {
 public:
  class Member {
   public:
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   protected:
    explicit Member(ConnectionList* list) : list_(list) {
      if (list_ == nullptr) return;
      next_ = list_->head_;
      if (next_ != nullptr) next_->previous_ = this;
      list_->head_ = this;
    }
    ~Member() {
      if (list_ == nullptr) return;
      (previous_ != nullptr ? previous_->next_ : list_->head_) = next_;
      if (next_ != nullptr) next_->previous_ = previous_;
    }
    // Called on the connection's thread when the server starts to stop.
    virtual void Drain() = 0;

   private:
    friend class ConnectionList;
    ConnectionList* list_;
    Member* previous_ = nullptr;
    Member* next_ = nullptr;
  };

  void DrainAll() {
    // Drain() only cancels a pending read; no member leaves the list from inside it.
    for (Member* member = head_; member != nullptr; member = member->next_) member->Drain();
  }

 private:
  Member* head_ = nullptr;
};

struct Shared {
  const Router& router;
  bool colors;
  Limits limits;
  // Set once when the server starts to stop: answers go out with "Connection: close".
  std::atomic<bool> draining{false};
  // Set a moment later: idle connections close.
  std::atomic<bool> closing_idle{false};
  std::atomic<std::size_t> open_connections{0};
};

// One client connection: reads requests one after another, keeps every buffer for the next.
// `Stream` is a TCP socket, or MemoryStream when ServeBytes drives the same code without one.
template <class Stream>
class Connection final : ConnectionList::Member {
 public:
  Connection(Stream socket, tcp::endpoint peer, Shared& shared, ConnectionList* list)
      : Member(list),
        socket_(std::move(socket)),
        shared_(shared),
        buffer_(kReadBufferLimit),
        peer_(peer),
        timer_(socket_.get_executor(), [this] { OnTimeLimit(); }) {
    context_.SetCancellation(&cancel_);
    shared_.open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { shared_.open_connections.fetch_sub(1, std::memory_order_relaxed); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Run() {
    ErrorCode ec;
    socket_.set_option(tcp::no_delay(true), ec);
    client_ip_ = ClientIp(peer_.address());
    for (;;) {
      int outcome = co_await ReadRequest();
      if (outcome == kClosed) break;
      if (outcome != kReady) {
        co_await Reject(outcome);
        co_return;
      }
      bool keep_alive = co_await Serve();
      if (!keep_alive) break;
      ++answered_;
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
      if (body_.capacity() > kKeptCapacity) std::string().swap(body_);
      // The answer's buffer is kept for the next request up to a few megabytes: a list of ten
      // thousand items reuses it instead of faulting in fresh pages for every answer, which cost
      // more CPU than writing the JSON. Anything larger is given back, so an idle connection
      // never holds more than this.
      if (response_.body.capacity() > kKeptResponseCapacity) std::string().swap(response_.body);
    }
    timer_.Stop();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

 private:
  static constexpr int kReady = 0;
  static constexpr int kClosed = -1;
  // Only a real socket is watched while a chain runs: ServeBytes' input ends where its requests
  // end, which is not a client going away.
  static constexpr bool kWatchesPeer = std::is_same_v<Stream, Socket>;

  // Where the connection stands, for the graceful stop: only kIdle is closed by it.
  enum class Phase { kIdle, kRequest, kChain };

  void Drain() override {
    if constexpr (kWatchesPeer) {
      ErrorCode ignored;
      if (phase_ == Phase::kIdle) socket_.cancel(ignored);
    }
  }

  // The phase's time limit ran out: whatever the connection waits for gives up.
  void OnTimeLimit() {
    metrics::CountTimeLimitClose(RunningLimit());
    if constexpr (kWatchesPeer) {
      ErrorCode ignored;
      socket_.cancel(ignored);
    }
  }

  // The limit the timer counts, for the metrics: told from where the connection stands.
  metrics::TimeLimit RunningLimit() const {
    if (phase_ == Phase::kIdle) {
      return answered_ > 0 ? metrics::TimeLimit::kIdle : metrics::TimeLimit::kHeader;
    }
    if (!parser_ || parser_->is_done()) return metrics::TimeLimit::kWrite;
    return parser_->is_header_done() ? metrics::TimeLimit::kBody : metrics::TimeLimit::kHeader;
  }

  // Reads one whole request into head_ and body_. Returns kReady, kClosed (the client went away,
  // sent something unusable mid-stream, or a time limit ran out before anything could be
  // answered) or the status of the server's own refusal.
  asio::awaitable<int> ReadRequest() {
    head_.Clear();
    body_.clear();
    parser_.emplace(head_, body_);
    // A fresh connection owes its first request under the header limit, from the accept on; a
    // kept-alive one is idle until the next request's first byte, which starts the header limit.
    // Either is idle for a graceful stop until a byte arrives.
    bool started = buffer_.size() > 0;
    phase_ = started ? Phase::kRequest : Phase::kIdle;
    bool idle_limit = !started && answered_ > 0;
    timer_.Start(idle_limit ? shared_.limits.idle : shared_.limits.header);
    // Beast checks its header limit against the bytes at hand in one put() only, and hands over
    // complete fields as they arrive, so the limit on the whole header block is counted here.
    std::size_t header_bytes = 0;
    ErrorCode ec;
    for (;;) {
      if (buffer_.size() > 0) {
        if (!started) {
          started = true;
          phase_ = Phase::kRequest;
          if (idle_limit) timer_.Start(shared_.limits.header);
        }
        bool header_was_done = parser_->is_header_done();
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!header_was_done) header_bytes += used;
        bool header_done = parser_->is_header_done();
        if (ec == http::error::header_limit || header_bytes > kHeaderLimit ||
            (!header_done && header_bytes + buffer_.size() >= kHeaderLimit)) {
          co_return 431;
        }
        if (ec == http::error::body_limit) co_return 413;
        if (ec && ec != http::error::need_more) co_return 400;
        if (!ec && parser_->is_done()) break;
        if (!ec && !header_was_done && header_done) {
          timer_.Start(shared_.limits.body);
          parser_->eager(true);
          if (head_.expect_continue && head_.version == 11) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(socket_, asio::buffer(kContinue),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec || timer_.Expired()) co_return kClosed;
          }
          continue;
        }
        if (!ec && used > 0) continue;
      }
      if (peer_eof_) co_return kClosed;
      // A stop closes idle connections, unless a request has just arrived; the check and the
      // read start in one step of this thread, so a stop that comes later finds the read to
      // cancel.
      bool closing = shared_.closing_idle.load(std::memory_order_relaxed);
      if (phase_ == Phase::kIdle && closing && !BytesWaiting()) co_return kClosed;
      std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) co_return 431;
      std::size_t read =
          co_await socket_.async_read_some(buffer_.prepare(std::min(room, kReadSize)),
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (timer_.Expired()) {
        // An unfinished request line or header is told why, unless an answer already went out
        // on this connection: its client may have sent the next request just now.
        bool unfinished_head = started && !parser_->is_header_done();
        co_return unfinished_head&& answered_ == 0 ? 408 : kClosed;
      }
      if (ec == asio::error::operation_aborted && phase_ == Phase::kIdle && BytesWaiting()) {
        continue;  // cancelled by the stop just as a request came in: it is answered
      }
      if (ec) co_return kClosed;
      buffer_.commit(read);
    }
    timer_.Stop();
    co_return PrepareRequest() ? kReady : 400;
  }

  // Fills request_ from what was read; false when the path's percent-encoding is invalid.
  bool PrepareRequest() {
    request_.method = head_.View(head_.method);
    request_.target = head_.View(head_.target);
    request_.version = head_.version;
    std::string_view target = request_.target;
    // Absolute form ("http://host/path?query"): only the path and query take part in routing.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() &&
          EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
        std::size_t path_start = target.find_first_of("/?", scheme.size());
        target =
            path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
        break;
      }
    }
    std::size_t query = target.find('?');
    request_.raw_path = target.substr(0, query);
    request_.raw_query =
        query == std::string_view::npos ? std::string_view() : target.substr(query + 1);
    if (!DecodePath(request_.raw_path, request_.path)) return false;
    request_.headers.clear();
    for (const auto& [name, value] : head_.fields) {
      request_.headers.emplace_back(head_.View(name), TrimBlanks(head_.View(value)));
    }
    request_.body = body_;
    request_.client_ip = client_ip_;
    return true;
  }

  // Dispatches one request: the logger's clock starts, the chain runs under the recovery
  // handler, the answer goes out, then the log line is written, so a failed send can show up
  // in it. Returns whether the connection stays open.
  asio::awaitable<bool> Serve() {
    auto start = std::chrono::steady_clock::now();
    response_.status = 200;
    response_.content_type.clear();
    response_.body.clear();
    response_.headers.clear();
    response_.written = false;
    context_.Reset();
    bool keep_alive = parser_->keep_alive();

    RouteMatch match =
        shared_.router.Find(request_.method, request_.path, context_.MutableParams());
    route_ = match.route;
    if (match.kind == RouteMatch::Kind::kRedirect) {
      co_return co_await Redirect(match.strip_slash, keep_alive);
    }
    std::exception_ptr failure;
    if (match.kind == RouteMatch::Kind::kFound) {
      context_.SetChain(&match.route->handlers);
      failure = co_await RunChain(context_.Next(), keep_alive);
    }
    if (failure) Recover(context_, failure);
    if (gone_) {
      // The client left while the chain ran: its answer is not written, and the connection
      // closes. The line shows the status the chain chose and why nothing went out.
      context_.AddError(GoneText());
      WriteLogLine(start);
      co_return false;
    }
    if (match.kind == RouteMatch::Kind::kNotFound && !response_.written) {
      context_.String(404, "text/plain", "404 page not found");
    }
    ErrorCode ec = co_await Send({}, keep_alive);
    if (timer_.Expired()) co_return false;  // closed by the write limit, without a log line
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
      RecordBrokenPipe(context_, WriteFailure(ec));
    }
    WriteLogLine(start);
    co_return keep_alive && !ec && !Draining();
  }

  // Runs a chain Task from the connection's coroutine. A chain that finishes without waiting
  // (the usual case) costs no trip through the io loop. One that waits resumes the connection
  // from wherever it finishes; handlers resume on their own io thread (the executor contract of
  // the layers below), so nothing here is touched by two threads. While it waits, the socket is
  // read: what a pipelining client sends next goes into the read buffer, and the end of the
  // connection raises the request's cancellation signal.
  asio::awaitable<std::exception_ptr> RunChain(Task<void> task, bool keep_alive) {
    phase_ = Phase::kChain;
    chain_done_ = false;
    chain_failure_ = nullptr;
    cancel_.Reset();
    last_request_ = !keep_alive;
    task.SetCancellation(&cancel_);
    Spawn(std::move(task), [this](std::exception_ptr failure) {
      chain_failure_ = failure;
      chain_done_ = true;
      if constexpr (kWatchesPeer) {
        ErrorCode ignored;
        if (watching_) socket_.cancel(ignored);
      }
      ResumeWhenSettled();
    });
    if (!chain_done_) {
      if constexpr (kWatchesPeer) Watch();
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            resume_ = [handler = std::move(handler)]() mutable {
              auto executor = asio::get_associated_executor(handler);
              asio::dispatch(executor, std::move(handler));
            };
          },
          asio::use_awaitable);
    }
    phase_ = Phase::kRequest;
    co_return chain_failure_;
  }

  // The connection goes on once the chain has finished and no read into buffer_ is pending.
  void ResumeWhenSettled() {
    if (chain_done_ && !watching_ && resume_) std::exchange(resume_, nullptr)();
  }

  void Watch() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (chain_done_ || peer_eof_ || room == 0) return;
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(std::min(room, kReadSize)),
                            [this](const ErrorCode& ec, std::size_t read) {
                              watching_ = false;
                              if (!ec) {
                                buffer_.commit(read);
                                Watch();
                              } else if (ec != asio::error::operation_aborted) {
                                PeerEnded(ec);
                              }
                              ResumeWhenSettled();
                            });
  }

  // A reset or a read error means the client is gone. The end of its stream is less clear: a
  // client may shut down its sending side and still wait for the answer. One that said this
  // request is its last (HTTP/1.0 without keep-alive, or "Connection: close") has a reason to,
  // and gets its answer; one that meant to keep the connection has abandoned it.
  void PeerEnded(const ErrorCode& ec) {
    bool eof = ec == asio::error::eof;
    if (eof) peer_eof_ = true;
    if (eof && last_request_) return;
    gone_ = ec;
    cancel_.Raise();
  }

  std::string GoneText() const {
    std::string text = "client closed the connection before the answer: ";
    text.append(ConnectionText("read")).append(": ");
    if (gone_ == asio::error::eof) {
      text.append("EOF");
    } else {
      text.append("read: ").append(LowerCase(gone_.message()));
    }
    return text;
  }

  bool Draining() const { return shared_.draining.load(std::memory_order_relaxed); }

  // Whether the kernel holds bytes of the client's not read yet.
  bool BytesWaiting() {
    if constexpr (kWatchesPeer) {
      ErrorCode ec;
      return socket_.available(ec) > 0 && !ec;
    } else {
      return false;
    }
  }

  asio::awaitable<bool> Redirect(bool strip_slash, bool keep_alive) {
    std::string corrected = request_.path;
    if (strip_slash) {
      corrected.pop_back();
    } else {
      corrected.push_back('/');
    }
    RedirectTarget target =
        BuildRedirect(corrected, request_.raw_query, context_.Header("X-Forwarded-Prefix"));
    bool get = request_.method == "GET";
    int status = get ? 301 : 307;
    DebugPrint("redirecting request " + std::to_string(status) + ": " + target.path + " --> " +
               target.location);
    if (get) {
      std::string body = "<a href=\"";
      AppendHtmlEscaped(body, target.location);
      body.append("\">Moved Permanently</a>.\n\n");
      context_.String(status, "text/html; charset=utf-8", body);
    } else {
      context_.AbortWithStatus(status);
    }
    std::string location = "Location: " + target.location + "\r\n";
    auto start = std::chrono::steady_clock::now();
    ErrorCode ec = co_await Send(location, keep_alive);
    metrics::CountRequest({}, request_.method, response_.status,
                          std::chrono::steady_clock::now() - start);
    co_return keep_alive && !ec && !timer_.Expired() && !Draining();
  }

  // Writes response_ with one gathered write: status line, headers, body. Once the server is
  // stopping, every answer closes its connection.
  asio::awaitable<ErrorCode> Send(std::string_view extra_headers, bool keep_alive) {
    keep_alive = keep_alive && !Draining();
    int status = response_.status;
    out_.clear();
    AppendStatusLine(out_, status);
    if (!response_.content_type.empty()) {
      out_.append("Content-Type: ").append(response_.content_type).append("\r\n");
    }
    out_.append(response_.headers).append(extra_headers).append(DateHeader());
    bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless) {
      out_.append("Content-Length: ");
      AppendInt(out_, response_.body.size());
      out_.append("\r\n");
    }
    if (!keep_alive) {
      out_.append("Connection: close\r\n");
    } else if (request_.version == 10) {
      out_.append("Connection: keep-alive\r\n");
    }
    out_.append("\r\n");
    std::string_view body = bodiless || request_.method == "HEAD"
                                ? std::string_view()
                                : std::string_view(response_.body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
    ErrorCode ec;
    timer_.Start(shared_.limits.write);
    // The limit counts time without progress: every piece written starts it again.
    auto progress = [this](const ErrorCode& failed, std::size_t /*written*/) -> std::size_t {
      if (failed) return 0;
      timer_.Progress();
      return kWriteChunk;
    };
    co_await asio::async_write(socket_, buffers, progress,
                               asio::redirect_error(asio::use_awaitable, ec));
    timer_.Stop();
    co_return ec;
  }

  // The server's own refusal of a request it could not take (malformed, too large, too slow).
  // Not logged; the connection closes after it.
  asio::awaitable<void> Reject(int status) {
    response_.status = status;
    response_.content_type = "text/plain; charset=utf-8";
    response_.headers.clear();
    response_.body.clear();
    AppendInt(response_.body, static_cast<std::uint64_t>(status));
    response_.body.push_back(' ');
    response_.body.append(
        ToStd(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))));
    request_.method = {};
    request_.version = 11;
    ErrorCode ec = co_await Send({}, false);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // What the client still sends is read and dropped, so that the close does not turn into a
    // reset that could destroy the answer; a client too slow for its request is not waited for.
    // The drain counts under the write limit, as time without progress.
    if (status == 408 || timer_.Expired()) ec = asio::error::timed_out;
    timer_.Start(shared_.limits.write);
    for (std::size_t drained = 0; !ec && drained < kDrainLimit;) {
      buffer_.clear();
      drained += co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      timer_.Progress();
    }
    timer_.Stop();
    socket_.close(ec);
  }

  // "<op> tcp <local>-><peer>", the start of a socket failure's text.
  std::string ConnectionText(std::string_view op) const {
    ErrorCode ignored;
    std::string text(op);
    text.append(" tcp ")
        .append(EndpointText(socket_.local_endpoint(ignored)))
        .append("->")
        .append(EndpointText(peer_));
    return text;
  }

  std::string WriteFailure(const ErrorCode& ec) const {
    return ConnectionText("write").append(": write: ").append(LowerCase(ec.message()));
  }

  void WriteLogLine(std::chrono::steady_clock::time_point start) {
    LogEntry entry;
    entry.latency = std::chrono::steady_clock::now() - start;
    metrics::CountRequest(
        route_ != nullptr ? std::string_view(route_->pattern) : std::string_view(), request_.method,
        response_.status, entry.latency);
    entry.timestamp = LogTimestamp(std::chrono::system_clock::now());
    entry.status = response_.status;
    entry.client_ip = request_.client_ip;
    entry.method = request_.method;
    entry.path = request_.path;
    entry.raw_query = request_.raw_query;
    entry.errors = &context_.Errors();
    log_line_.clear();
    AppendLogLine(log_line_, entry, shared_.colors);
    WriteWhole(stdout, log_line_);
  }

  Stream socket_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::string body_;
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
  Context context_{request_, response_};
  // From the accept: once the client has reset, the socket no longer knows it.
  tcp::endpoint peer_;
  std::string client_ip_;
  std::string out_;
  std::string log_line_;
  PhaseTimer timer_;
  Phase phase_ = Phase::kRequest;
  std::size_t answered_ = 0;      // answers written on this connection
  const Route* route_ = nullptr;  // the request's, for the metrics

  // The running chain and the read that watches the client meanwhile.
  CancellationSignal cancel_;
  bool chain_done_ = false;
  bool watching_ = false;
  bool last_request_ = false;
  bool peer_eof_ = false;
  ErrorCode gone_;  // why the client is taken for gone; the connection ends after the request
  std::exception_ptr chain_failure_;
  std::move_only_function<void()> resume_;
};

asio::awaitable<void> ServeConnection(Socket socket, tcp::endpoint peer, Shared& shared,
                                      ConnectionList* list) {
  Connection<Socket> connection(std::move(socket), peer, shared, list);
  co_await connection.Run();
}

// The client's side of a connection held in memory, for ServeBytes: reads hand out the input in
// slices of at most `read_size` bytes and then end of stream; writes are collected. Completions
// are posted, as a socket's are, never run inside the call that starts the operation.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(executor_type executor, std::string_view input, std::size_t read_size,
               std::string& output)
      : executor_(executor), input_(input), read_size_(read_size), output_(output) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

  template <class Option>
  void set_option(const Option& /*option*/, ErrorCode& ec) {
    ec.clear();
  }
  tcp::endpoint local_endpoint(ErrorCode& ec) const {
    ec.clear();
    return {asio::ip::address_v4::loopback(), 8080};
  }
  void shutdown(asio::socket_base::shutdown_type /*what*/, ErrorCode& ec) {
    ec.clear();
    send_shut_ = true;
  }
  void close(ErrorCode& ec) { ec.clear(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          ErrorCode ec;
          std::size_t size = 0;
          if (input_.empty()) {
            ec = asio::error::eof;
          } else {
            size = asio::buffer_copy(
                into, asio::buffer(input_.data(), std::min(input_.size(), read_size_)));
            input_.remove_prefix(size);
          }
          Complete(std::move(handler), ec, size);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          ErrorCode ec;
          std::size_t size = 0;
          if (send_shut_) {
            ec = asio::error::broken_pipe;
          } else {
            for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from);
                 ++it) {
              asio::const_buffer buffer = *it;
              output_.append(static_cast<const char*>(buffer.data()), buffer.size());
              size += buffer.size();
            }
          }
          Complete(std::move(handler), ec, size);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void Complete(Handler handler, ErrorCode ec, std::size_t size) {
    asio::post(executor_, [handler = std::move(handler), ec, size]() mutable {
      std::move(handler)(ec, size);
    });
  }

  executor_type executor_;
  std::string_view input_;
  std::size_t read_size_;
  std::string& output_;
  bool send_shut_ = false;
};

asio::awaitable<void> ServeMemory(MemoryStream stream, Shared& shared) {
  Connection<MemoryStream> connection(
      std::move(stream), tcp::endpoint(asio::ip::address_v4::loopback(), 40000), shared, nullptr);
  co_await connection.Run();
}

// Lets a handler that hops threads (or posts to its executor) come back to ServeBytes' loop.
class LoopExecutor final : public Executor {
 public:
  explicit LoopExecutor(asio::io_context& io) : io_(io) {}
  void Post(std::function<void()> work) override { asio::post(io_, std::move(work)); }

 private:
  asio::io_context& io_;
};

// Where accepted connections go: an io thread and the list of its connections.
struct Target {
  asio::io_context* io;
  ConnectionList* connections;
};

// Accepts on one io thread and hands each connection to the io threads in turn; the socket is
// created on its target io_context, so the connection never touches another thread. The peer's
// address is taken from the accept itself: a client that resets at once leaves a socket that no
// longer knows it.
// At a stop, the connections that the kernel has completed but nobody has accepted yet would be
// reset when the listening socket closes, and the requests their clients already sent lost with
// them. They are accepted and served (their answers close them), and only then is the socket
// closed; new ones are refused from there on.
void TakeBacklogAndClose(Acceptor& acceptor, const std::vector<Target>& targets, std::size_t& next,
                         Shared& shared) {
  ErrorCode ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    const Target& target = targets[next];
    Socket socket(*target.io);
    tcp::endpoint peer;
    acceptor.accept(socket, peer, ec);
    if (ec) break;
    next = (next + 1) % targets.size();
    asio::co_spawn(*target.io, ServeConnection(std::move(socket), peer, shared, target.connections),
                   asio::detached);
  }
  acceptor.close(ec);
}

// `where` points at the acceptor while the loop runs, for a stop to reach it from this thread.
asio::awaitable<void> AcceptLoop(Acceptor acceptor, std::vector<Target> targets, Shared& shared,
                                 Acceptor*& where) {
  where = &acceptor;
  struct Forget {
    Acceptor*& where;
    ~Forget() { where = nullptr; }
  } forget{where};
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    Target target = targets[next];
    ErrorCode ec;
    tcp::endpoint peer;
    Socket socket = co_await acceptor.async_accept(*target.io, peer,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      if (acceptor.is_open() && shared.draining.load(std::memory_order_relaxed)) {
        TakeBacklogAndClose(acceptor, targets, next, shared);
      }
      co_return;
    }
    if (ec) {
      // Running out of descriptors and the like pass; back off instead of spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      StandardLog(stderr, "http: Accept error: " + ec.message() + "; retrying in " +
                              std::to_string(delay.count()) + "ms");
      timer.expires_after(delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (acceptor.is_open() && shared.draining.load(std::memory_order_relaxed)) {
        TakeBacklogAndClose(acceptor, targets, next, shared);
      }
      if (!acceptor.is_open()) co_return;
      continue;
    }
    delay = std::chrono::milliseconds(0);
    next = (next + 1) % targets.size();
    asio::co_spawn(*target.io, ServeConnection(std::move(socket), peer, shared, target.connections),
                   asio::detached);
  }
}

struct ListenAddress {
  bool every_address = false;
  tcp::endpoint endpoint;
};

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  auto fail = [&](std::string_view reason) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(reason));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail("invalid port \"" + std::string(port_text) + "\"");
  }
  ListenAddress result;
  if (host.empty()) {
    result.every_address = true;
    result.endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
    return result;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  ErrorCode parse_error;
  asio::ip::address ip = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return fail("no such host \"" + std::string(host) + "\"");
  result.endpoint = tcp::endpoint(ip, static_cast<std::uint16_t>(port));
  return result;
}

// Opens, binds and listens. ":PORT" takes every local address through one dual-stack IPv6
// socket, or IPv4 only where the host has no IPv6. SO_REUSEADDR only lets a restart bind over
// connections in TIME_WAIT; a port that another socket listens on still fails to bind.
Status Listen(Acceptor& acceptor, const ListenAddress& where, std::string_view address) {
  auto fail = [&](std::string_view step, const ErrorCode& ec) {
    return Fail("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                ec.message());
  };
  ErrorCode ec;
  tcp::endpoint endpoint = where.endpoint;
  bool dual_stack = false;
  if (where.every_address) {
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    dual_stack = !ec;
    if (!dual_stack) {
      ErrorCode ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(Acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec == boost::system::errc::address_not_available && dual_stack) {
    // IPv6 switched off at run time: the socket opens but [::] does not bind.
    ErrorCode ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), where.endpoint.port());
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    acceptor.set_option(Acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  }
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

std::size_t IoThreadCount() {
  return PositiveSetting<unsigned>("TARNWICK_IO_THREADS")
      .value_or(std::max(1u, std::thread::hardware_concurrency()));
}

Limits LimitsFromEnvironment() {
  return Limits{.header = SecondsSetting("TARNWICK_HEADER_TIMEOUT").value_or(60s),
                .body = SecondsSetting("TARNWICK_BODY_TIMEOUT").value_or(60s),
                .write = SecondsSetting("TARNWICK_WRITE_TIMEOUT").value_or(60s),
                .idle = SecondsSetting("TARNWICK_IDLE_TIMEOUT").value_or(75s)};
}

}  // namespace

struct HttpServer::State {
  State(const Router& router, bool colors) : shared{router, colors, {}} {}

  Shared shared;
  // One per io thread; declared before the threads, whose connections unlink themselves.
  std::vector<std::unique_ptr<ConnectionList>> connections;
  Acceptor* acceptor = nullptr;  // the accept loop's; touched on the accepting thread only
  std::vector<std::unique_ptr<runtime::IoThread>> threads;
};

HttpServer::HttpServer(const Router& router, bool colors)
    : state_(std::make_unique<State>(router, colors)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::uint16_t> HttpServer::Start(std::string_view address) {
  if (!state_->threads.empty())
    return Fail("listen tcp " + std::string(address) + ": already serving");
  auto where = ParseListenAddress(address);
  if (!where) return std::unexpected(where.error());
  state_->shared.limits = LimitsFromEnvironment();
  state_->shared.draining = false;
  state_->shared.closing_idle = false;

  std::vector<std::unique_ptr<runtime::IoThread>> threads;
  std::vector<Target> targets;
  state_->connections.clear();
  for (std::size_t i = IoThreadCount(); i > 0; --i) {
    threads.push_back(std::make_unique<runtime::IoThread>());
    state_->connections.push_back(std::make_unique<ConnectionList>());
    targets.push_back(Target{&threads.back()->context(), state_->connections.back().get()});
  }
  Acceptor acceptor(threads.front()->context());
  if (auto listening = Listen(acceptor, *where, address); !listening) {
    return std::unexpected(listening.error());
  }
  ErrorCode ec;
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return Fail("listen tcp " + std::string(address) + ": getsockname: " + ec.message());

  asio::co_spawn(
      threads.front()->context(),
      AcceptLoop(std::move(acceptor), std::move(targets), state_->shared, state_->acceptor),
      asio::detached);
  for (auto& thread : threads) thread->Start();
  state_->threads = std::move(threads);
  return port;
}

void HttpServer::Shutdown() {
  if (!state_ || state_->threads.empty()) return;
  state_->shared.draining.store(true, std::memory_order_relaxed);
  State* state = state_.get();
  // The accept loop, woken, takes what is queued and closes the socket.
  asio::post(state->threads.front()->context(), [state] {
    ErrorCode ignored;
    if (state->acceptor != nullptr) state->acceptor->cancel(ignored);
  });
}

void HttpServer::CloseIdleConnections() {
  if (!state_ || state_->threads.empty()) return;
  state_->shared.draining.store(true, std::memory_order_relaxed);
  state_->shared.closing_idle.store(true, std::memory_order_relaxed);
  State* state = state_.get();
  for (std::size_t i = 0; i < state->threads.size(); ++i) {
    asio::post(state->threads[i]->context(),
               [list = state->connections[i].get()] { list->DrainAll(); });
  }
}

std::size_t HttpServer::OpenConnections() const {
  return state_->shared.open_connections.load(std::memory_order_relaxed);
}

void HttpServer::Stop() {
  if (!state_) return;
  auto& threads = state_->threads;
  for (auto& thread : threads) thread->context().stop();
  // The accepting thread goes first: a pending accept holds a socket made for another thread's
  // io_context, which must still exist when that accept is destroyed.
  for (auto& thread : threads) thread.reset();
  threads.clear();
}

std::string ServeBytes(const Router& router, std::string_view input, std::size_t read_size) {
  asio::io_context io(1);
  LoopExecutor executor(io);
  Executor* previous = CurrentExecutor();
  SetCurrentExecutor(&executor);
  struct Restore {
    Executor* previous;
    ~Restore() { SetCurrentExecutor(previous); }
  } restore{previous};

  // No time limits: the input is all there, and nothing here waits on a clock.
  Shared shared{router, false, {}};
  std::string output;
  MemoryStream stream(io.get_executor(), input, std::max<std::size_t>(read_size, 1), output);
  // Whatever escapes the connection's coroutine is thrown again from run(): the caller must see
  // it, where a real connection would just be dropped.
  asio::co_spawn(io, ServeMemory(std::move(stream), shared), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  return output;
}

}  // namespace tarnwick::web
