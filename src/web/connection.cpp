#include "web/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/console.h"
#include "metrics/instruments.h"
#include "web/chain_runner.h"
#include "web/context.h"
#include "web/cors.h"
#include "web/debug_print.h"
#include "web/log_batch.h"
#include "web/memory_stream.h"
#include "web/phase_timer.h"
#include "web/recovery.h"
#include "web/request_id.h"
#include "web/request_log.h"
#include "web/request_parser.h"
#include "web/response_head.h"
#include "web/static_files.h"
#include "web/text.h"
#include "web/write_budget.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kReadBufferLimit = kHeaderLimit + kReadSize;
// The most one write call is given, as Asio's own whole-buffer writes do.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Buffers that grew for one large request are given back afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// The answer's buffer is kept for the next request up to this size, so that an idle connection
// never holds more; why it is kept at all is in docs/performance.md ("Buffers a connection keeps").
constexpr std::size_t kKeptResponseCapacity = 8u << 20;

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
  AppendDecimal(text, endpoint.port());
  return text;
}

// What reading a request came to.
class ReadResult {
 public:
  // A whole request is in.
  static ReadResult Ready() { return ReadResult(kReady); }
  // The connection ends without an answer: the client went away, sent something unusable
  // mid-stream, or a time limit ran out before anything could be answered.
  static ReadResult Closed() { return ReadResult(kClosed); }
  // The server refuses the request with `status` (400, 408, 413, 431) and closes.
  static ReadResult Refused(int status) { return ReadResult(status); }

  [[nodiscard]] bool ready() const noexcept { return status_ == kReady; }
  [[nodiscard]] bool closed() const noexcept { return status_ == kClosed; }
  // The status of a refusal.
  [[nodiscard]] int status() const noexcept { return status_; }

 private:
  static constexpr int kReady = 0;
  static constexpr int kClosed = -1;
  explicit ReadResult(int status) : status_(status) {}
  int status_;
};

// One client connection: reads requests one after another, keeps every buffer for the next.
// `Stream` is a TCP socket, or MemoryStream when ServeBytes drives the same code without one.
template <class Stream>
class Connection final : ConnectionList::Member, WaitingWriter {
 public:
  Connection(Stream socket, tcp::endpoint peer, const ConnectionConfig& config, GracefulStop& stop,
             ConnectionList* list)
      : Member(list),
        socket_(std::move(socket)),
        config_(config),
        stop_(stop),
        buffer_(kReadBufferLimit),
        peer_(peer),
        timer_(socket_.get_executor(), [this] { OnTimeLimit(); }),
        chain_(socket_, buffer_) {
    context_.SetCancellation(&chain_.Cancellation());
    std::size_t others = stop_.open_connections.fetch_add(1, std::memory_order_relaxed);
    over_cap_ = config_.max_connections > 0 && others >= config_.max_connections;
  }
  ~Connection() override {
    // An io thread stopped with the answer still waiting.
    if (waiting_write_) config_.write_budget->Leave(waiting_write_);
    if (kept_answer_bytes_ > 0) config_.write_budget->ReleaseKept(kept_answer_bytes_);
    stop_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> Run() {
    ErrorCode ec;
    // At the cap, the connection of this thread that has waited longest for a request makes
    // room; without one, this connection is closed unserved.
    if (over_cap_ && !CloseLongestIdleBesideMe()) {
      socket_.close(ec);
      co_return;
    }
    socket_.set_option(tcp::no_delay(true), ec);
    client_ip_ = ClientIp(peer_.address());
    for (;;) {
      ReadResult read = co_await ReadRequest();
      if (read.closed()) break;
      if (!read.ready()) {
        co_await chain_.DropHandedRead();
        co_await Reject(read.status());
        co_return;
      }
      bool keep_alive = co_await Serve();
      if (!keep_alive) break;
      ++answered_;
      // A read handed over to the next request owns the buffer's free space until it ends.
      if (buffer_.size() == 0 && buffer_.capacity() > kKeptCapacity && !chain_.HasHandedRead()) {
        buffer_.shrink_to_fit();
      }
      parser_.TrimBody(kKeptCapacity);
      if (response_.body.capacity() > kKeptResponseCapacity) std::string().swap(response_.body);
      KeepAnswerBuffer();
    }
    co_await chain_.DropHandedRead();
    timer_.Stop();
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

 private:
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

  // Like Drain(): the read it waits on is cancelled, and it closes unless a request has come.
  void MakeRoom() override {
    if (phase_ != Phase::kIdle) return;
    metrics::CountClosedForRoom(metrics::Listener::kApi);
    Drain();
  }

  // The memory budget gives up this connection's answer: the write is cancelled, and the
  // connection closes without a log line, as it does when the write limit runs out.
  void DropAnswer() override {
    if constexpr (kWatchesPeer) {
      metrics::CountAnswerDropped();
      answer_dropped_ = true;
      ErrorCode ignored;
      socket_.cancel(ignored);
    }
  }

  // A piece of the answer went out: `piece` bytes of the `asked` the kernel was given. The
  // answer joins the memory budget once the kernel takes less than it was given, which is when
  // it will wait for its client; small answers never come here.
  void WriteProgress(std::size_t piece, std::size_t asked, std::size_t answer_bytes) {
    if constexpr (kWatchesPeer) {
      if (waiting_write_) {
        waiting_write_->Progress();
      } else if (piece < asked && config_.write_budget != nullptr) {
        waiting_write_ = config_.write_budget->Join(*this, socket_.get_executor(), answer_bytes);
      }
    }
  }

  // A large answer's buffer is kept for the next request only within the budget's share for kept
  // buffers, so that idle connections cannot hold a large list each; the share is taken again
  // only when the buffer's size changes, so a connection that lists again and again pays nothing.
  void KeepAnswerBuffer() {
    if (config_.write_budget == nullptr) return;
    std::size_t wanted = response_.body.capacity();
    if (wanted <= kKeptCapacity) wanted = 0;
    if (wanted == kept_answer_bytes_) return;
    config_.write_budget->ReleaseKept(kept_answer_bytes_);
    kept_answer_bytes_ = 0;
    if (wanted == 0) return;
    if (config_.write_budget->TryKeep(wanted)) {
      kept_answer_bytes_ = wanted;
    } else {
      std::string().swap(response_.body);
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
    if (phase_ == Phase::kChain || parser_.Done()) return metrics::TimeLimit::kWrite;
    return parser_.HeaderDone() ? metrics::TimeLimit::kBody : metrics::TimeLimit::kHeader;
  }

  // Reads one whole request into parser_ and fills request_ from it.
  asio::awaitable<ReadResult> ReadRequest() {
    parser_.Start();
    route_ = nullptr;
    // A fresh connection owes its first request under the header limit, from the accept on; a
    // kept-alive one is idle until the next request's first byte, which starts the header limit.
    // Either is idle for a graceful stop until a byte arrives.
    bool started = buffer_.size() > 0;
    phase_ = started ? Phase::kRequest : Phase::kIdle;
    if (!started) MarkIdle();
    bool idle_limit = !started && answered_ > 0;
    timer_.Start(idle_limit ? config_.limits.idle : config_.limits.header);
    ErrorCode ec;
    for (;;) {
      if (buffer_.size() > 0) {
        if (!started) {
          started = true;
          phase_ = Phase::kRequest;
          MarkBusy();
          if (idle_limit) timer_.Start(config_.limits.header);
        }
        auto input = buffer_.data();
        ParseStep step =
            parser_.Feed(std::string_view(static_cast<const char*>(input.data()), input.size()));
        buffer_.consume(step.used);
        using Kind = ParseStep::Kind;
        if (step.kind == Kind::kRefused) co_return ReadResult::Refused(step.status);
        if (step.kind == Kind::kDone) break;
        if (step.kind == Kind::kHeaderDone) {
          timer_.Start(config_.limits.body);
          const RequestHead& head = parser_.head();
          if (head.expect_continue && head.version == 11) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(socket_, asio::buffer(kContinue),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec || timer_.Expired()) co_return ReadResult::Closed();
          }
          continue;
        }
        if (step.kind == Kind::kProgress) continue;
      }
      if (chain_.PeerEof()) co_return ReadResult::Closed();
      // A stop closes idle connections, unless a request has just arrived; the check and the
      // read start in one step of this thread, so a stop that comes later finds the read to
      // cancel.
      bool closing = stop_.closing_idle.load(std::memory_order_relaxed);
      if (phase_ == Phase::kIdle && closing && !BytesWaiting()) co_return ReadResult::Closed();
      std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) co_return ReadResult::Refused(431);
      // The read a waiting chain left pending comes first; its bytes are committed already.
      std::size_t read = 0;
      if (chain_.HasHandedRead()) {
        ec = co_await chain_.TakeHandedRead();
      } else {
        read = co_await socket_.async_read_some(buffer_.prepare(std::min(room, kReadSize)),
                                                asio::redirect_error(asio::use_awaitable, ec));
      }
      if (timer_.Expired()) {
        // An unfinished request line or header is told why, unless an answer already went out
        // on this connection: its client may have sent the next request just now.
        bool unfinished_head = started && !parser_.HeaderDone();
        co_return unfinished_head&& answered_ == 0 ? ReadResult::Refused(408)
                                                   : ReadResult::Closed();
      }
      if (ec == asio::error::operation_aborted && phase_ == Phase::kIdle && BytesWaiting()) {
        continue;  // cancelled by the stop just as a request came in: it is answered
      }
      if (ec) co_return ReadResult::Closed();
      buffer_.commit(read);
    }
    timer_.Stop();
    if (!parser_.Fill(request_)) co_return ReadResult::Refused(400);
    request_.client_ip = client_ip_;
    co_return ReadResult::Ready();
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
    file_body_ = {};
    miss_pattern_ = {};
    preflight_ = false;
    sent_ = 0;
    if (config_.json_log) TakeRequestId();
    bool keep_alive = parser_.KeepAlive();

    RouteMatch match =
        config_.router.Find(request_.method, request_.path, context_.MutableParams());
    route_ = match.route;
    if (match.kind == RouteMatch::Kind::kRedirect) {
      co_return co_await Redirect(match.strip_slash, keep_alive);
    }
    std::exception_ptr failure;
    if (match.kind == RouteMatch::Kind::kFound) {
      context_.SetChain(&match.route->handlers);
      phase_ = Phase::kChain;
      failure = co_await chain_.Run(context_.Next(), !keep_alive);
      phase_ = Phase::kRequest;
    } else if (match.kind == RouteMatch::Kind::kNotFound) {
      AnswerFromSite();
    }
    if (failure) Recover(context_, failure);
    if (chain_.Gone()) {
      // The client left while the chain ran: its answer is not written, and the connection
      // closes. The line shows the status the chain chose and why nothing went out.
      context_.AddError(GoneText());
      WriteLogLine(start);
      co_return false;
    }
    if (match.kind == RouteMatch::Kind::kNotFound && !response_.written) {
      context_.String(404, "text/plain", "404 page not found");
    }
    AddCorsHeaders();
    ErrorCode ec = co_await Send(
        config_.json_log ? std::string_view(id_header_) : std::string_view(), keep_alive);
    // Closed by the write limit or the memory budget, without a log line.
    if (timer_.Expired() || answer_dropped_) co_return false;
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
      RecordBrokenPipe(context_, WriteFailure(ec));
    }
    WriteLogLine(start);
    co_return keep_alive && !ec && !Draining();
  }

  // The request's id, for the JSON log and echoed on the answer: the client's X-Request-ID when
  // it is fit to be shown as it is, else a new one. Kept as the answer's header line, whose
  // buffer the connection reuses.
  void TakeRequestId() {
    static constexpr std::string_view kName = "X-Request-ID: ";
    id_header_.assign(kName);
    const std::string_view incoming = context_.Header("X-Request-ID");
    if (UsableRequestId(incoming)) {
      id_header_.append(incoming);
    } else {
      AppendNewRequestId(id_header_);
    }
    const std::size_t length = id_header_.size() - kName.size();
    id_header_.append("\r\n");
    request_.request_id = std::string_view(id_header_).substr(kName.size(), length);
  }

  std::string GoneText() const {
    const ErrorCode& gone = chain_.Gone();
    std::string text = "client closed the connection before the answer: ";
    text.append(ConnectionText("read")).append(": ");
    if (gone == asio::error::eof) {
      text.append("EOF");
    } else {
      text.append("read: ").append(LowerCase(gone.message()));
    }
    return text;
  }

  bool Draining() const { return stop_.draining.load(std::memory_order_relaxed); }

  // A request no route takes may be for a file of the web root, or a browser's preflight before
  // it calls a route from another origin. Anything else is left to the not-found answer.
  void AnswerFromSite() {
    const Site& site = config_.site;
    std::string_view method = request_.method;
    if (site.files != nullptr && (method == "GET" || method == "HEAD")) {
      if (const StaticFile* file = site.files->Find(request_.path)) {
        context_.String(200, file->content_type, {});
        response_.headers.append(file->headers);
        file_body_ = file->body;
        miss_pattern_ = "static";
      }
      return;
    }
    if (site.cors == nullptr || method != "OPTIONS") return;
    std::string_view origin = context_.Header("Origin");
    if (!site.cors->Allows(origin) || context_.Header("Access-Control-Request-Method").empty()) {
      return;
    }
    methods_.clear();
    const Route* route = config_.router.MatchAnyMethod(request_.path, methods_);
    if (route == nullptr) return;
    site.cors->AppendPreflightHeaders(response_.headers, origin, methods_);
    context_.AbortWithStatus(204);
    miss_pattern_ = route->pattern;
    preflight_ = true;
  }

  // Every other answer to an allowed origin names it, so that its browser hands it to the page.
  void AddCorsHeaders() {
    const CorsPolicy* cors = config_.site.cors;
    if (cors == nullptr || preflight_) return;
    std::string_view origin = context_.Header("Origin");
    if (cors->Allows(origin)) cors->AppendAnswerHeaders(response_.headers, origin);
  }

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
    // The path is decoded client text: escaped as the request log escapes it, so that it can
    // neither drive the terminal nor forge a line.
    std::string line = "redirecting request " + std::to_string(status) + ": ";
    AppendEscaped(line, target.path);
    line.append(" --> ");
    AppendEscaped(line, target.location);
    DebugPrint(line);
    if (get) {
      std::string body = "<a href=\"";
      AppendHtmlEscaped(body, target.location);
      body.append("\">Moved Permanently</a>.\n\n");
      context_.String(status, "text/html; charset=utf-8", body);
    } else {
      context_.AbortWithStatus(status);
    }
    AddCorsHeaders();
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
    std::string_view payload =
        file_body_.data() != nullptr ? file_body_ : std::string_view(response_.body);
    out_.clear();
    AppendResponseHead(out_, ResponseHead{.status = response_.status,
                                          .content_type = response_.content_type,
                                          .headers = response_.headers,
                                          .extra_headers = extra_headers,
                                          .date = DateLine(),
                                          .body_size = payload.size(),
                                          .keep_alive = keep_alive,
                                          .request_version = request_.version});
    std::string_view body = !StatusHasBody(response_.status) || request_.method == "HEAD"
                                ? std::string_view()
                                : payload;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
    ErrorCode ec;
    timer_.Start(config_.limits.write);
    // The limit counts time without progress: every piece written starts it again. Asio asks
    // again only while something is left after a piece, with the bytes written so far.
    const std::size_t total = out_.size() + body.size();
    std::size_t before = 0;  // written before the last piece
    auto progress = [this, total, &before](const ErrorCode& failed,
                                           std::size_t written) -> std::size_t {
      if (failed) return 0;
      timer_.Progress();
      if (written > 0) {
        WriteProgress(written - before, std::min(kWriteChunk, total - before),
                      out_.size() + response_.body.size());
      }
      before = written;
      return kWriteChunk;
    };
    sent_ = co_await asio::async_write(socket_, buffers, progress,
                                       asio::redirect_error(asio::use_awaitable, ec));
    timer_.Stop();
    if (waiting_write_) config_.write_budget->Leave(waiting_write_);
    co_return ec;
  }

  // The server's own refusal of a request it could not take (malformed, too large, too slow).
  // Not logged; the connection closes after it.
  asio::awaitable<void> Reject(int status) {
    file_body_ = {};
    response_.status = status;
    response_.content_type = "text/plain; charset=utf-8";
    response_.headers.clear();
    response_.body.clear();
    AppendDecimal(response_.body, static_cast<std::uint64_t>(status));
    response_.body.push_back(' ');
    response_.body.append(ReasonPhrase(status));
    request_.method = {};
    request_.version = 11;
    ErrorCode ec = co_await Send({}, false);
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // A lingering close: what the client still sends (the rest of a body it sends whole before
    // it reads) is read and dropped, for a bounded time and amount, so that the close does not
    // turn into a reset that could destroy the answer. A client too slow for its request is not
    // waited for.
    bool linger =
        status != 408 && !timer_.Expired() && !answer_dropped_ && config_.linger.time.count() > 0;
    if (!linger) ec = asio::error::timed_out;
    timer_.Start(config_.linger.time);
    for (std::size_t drained = 0; !ec && drained < config_.linger.bytes;) {
      buffer_.clear();
      drained += co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                  asio::redirect_error(asio::use_awaitable, ec));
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
    metrics::CountRequest(route_ != nullptr ? std::string_view(route_->pattern) : miss_pattern_,
                          request_.method, response_.status, entry.latency);
    const auto now = std::chrono::system_clock::now();
    entry.status = response_.status;
    entry.client_ip = request_.client_ip;
    entry.method = request_.method;
    entry.path = request_.path;
    entry.raw_query = request_.raw_query;
    entry.errors = &context_.Errors();
    log_line_.clear();
    if (config_.json_log) {
      entry.route = route_ != nullptr ? std::string_view(route_->pattern) : std::string_view();
      entry.request_id = request_.request_id;
      entry.bytes_sent = sent_;
      entry.cause = context_.Cause();
      AppendJsonLogLine(log_line_, entry, now);
    } else {
      entry.timestamp = LogTimestamp(now);
      AppendLogLine(log_line_, entry, config_.colors);
    }
    QueueLogLine(log_line_, socket_.get_executor());
  }

  Stream socket_;
  const ConnectionConfig& config_;
  GracefulStop& stop_;
  beast::flat_buffer buffer_;
  RequestParser parser_;
  Request request_;
  Response response_;
  Context context_{request_, response_};
  // From the accept: once the client has reset, the socket no longer knows it.
  tcp::endpoint peer_;
  std::string client_ip_;
  std::string out_;
  std::string log_line_;
  std::string id_header_;  // "X-Request-ID: <id>\r\n", with JSON logs only
  std::size_t sent_ = 0;   // bytes of the last answer written
  PhaseTimer timer_;
  Phase phase_ = Phase::kRequest;
  bool over_cap_ = false;                              // opened with the connection cap reached
  bool answer_dropped_ = false;                        // by the memory budget
  std::shared_ptr<WriteBudget::Entry> waiting_write_;  // while the answer waits for its client
  std::size_t kept_answer_bytes_ = 0;                  // of the budget's share for kept buffers
  std::size_t answered_ = 0;                           // answers written on this connection
  const Route* route_ = nullptr;                       // the request's, for the metrics
  // A miss answered from the site: "static" for a file, a preflight's route pattern.
  std::string_view miss_pattern_;
  std::string_view file_body_;  // the body of a file answer, sent from the web root's table
  std::string methods_;         // a preflight's list of methods
  bool preflight_ = false;      // the answer is a preflight's, with its own CORS lines
  ChainRunner<Stream> chain_;
};

}  // namespace

asio::awaitable<void> ServeConnection(Socket socket, tcp::endpoint peer,
                                      const ConnectionConfig& config, GracefulStop& stop,
                                      ConnectionList* list) {
  Connection<Socket> connection(std::move(socket), peer, config, stop, list);
  co_await connection.Run();
}

asio::awaitable<void> ServeMemory(MemoryStream stream, const ConnectionConfig& config,
                                  GracefulStop& stop) {
  Connection<MemoryStream> connection(std::move(stream),
                                      tcp::endpoint(asio::ip::address_v4::loopback(), 40000),
                                      config, stop, nullptr);
  co_await connection.Run();
}

}  // namespace tarnwick::web
