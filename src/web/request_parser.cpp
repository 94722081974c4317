/*
 * Parses HTTP requests with Beast's basic_parser from bytes the caller supplies. Start builds a
 * Fields in place over `head_` and `body_`, Feed passes it input and turns the outcome into a
 * ParseStep, and Fill points a Request at the stored bytes. Start must run before Feed, Fill or
 * the state queries are used for a request, because Feed and the queries reach into the object it
 * builds. The views Fill hands out end with the next Start, which clears both buffers.
 */
#include "web/request_parser.h"

#include <new>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "web/router.h"
#include "web/text.h"

namespace tarnwick::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

std::string_view ToStd(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

// Receives Beast's callbacks and stores what they report. It only refers to the owner's head and
// body, so it can be destroyed and rebuilt for each request while those buffers keep their
// capacity.
class RequestParser::Fields final : public http::basic_parser<true> {
 public:
  Fields(RequestHead& head, std::string& body) : head_(head), body_(body) {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
  }

 private:
  void on_request_impl(http::verb /*method*/, beast::string_view method, beast::string_view target,
                       int version, ErrorCode& /*ec*/) override {
    // Add returns offsets, not pointers, so these spans stay right when later fields make `bytes`
    // reallocate.
    head_.method = head_.Add(ToStd(method));
    head_.target = head_.Add(ToStd(target));
    head_.version = version;
  }
  void on_response_impl(int /*status*/, beast::string_view /*reason*/, int /*version*/,
                        ErrorCode& /*ec*/) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     ErrorCode& ec) override {
    if (name.size() > kFieldLimit || value.size() > kFieldLimit) {
      // Feed answers this error with 431, as it does when Beast's own header limit is hit.
      ec = http::error::header_limit;
      return;
    }
    // A field after the header block is a chunked body's trailer. It is read and dropped: merged
    // into the headers, a trailer would pass for a header that no proxy in front ever saw (an
    // Authorization sent after the body, past a rule on the request's headers).
    if (is_header_done()) return;
    std::string_view trimmed = TrimBlanks(ToStd(value));
    // The whole value must be "chunked" in any letter case: "Chunked" passes, while "gzip,
    // chunked" is refused and ends as a 400 in Feed.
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
    // A chunked body announces no length, so its buffer grows as the data arrives.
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

RequestParser::~RequestParser() {
  // `storage_` is raw bytes, so the object in it has to be destroyed by hand, and only if Start
  // ever built one.
  if (built_) fields().~Fields();
}

RequestParser::Fields& RequestParser::fields() {
  // Valid only while `built_` is true; before the first Start there is no object behind this
  // reference.
  return *std::launder(reinterpret_cast<Fields*>(storage_));
}

const RequestParser::Fields& RequestParser::fields() const {
  return *std::launder(reinterpret_cast<const Fields*>(storage_));
}

void RequestParser::Start() {
  // Stops the build if Fields outgrows the space the header sets aside for it.
  static_assert(sizeof(Fields) <= kFieldsSize && alignof(Fields) <= kFieldsAlign);
  head_.Clear();
  body_.clear();
  header_bytes_ = 0;
  if (built_) fields().~Fields();
  // Cleared before the new object is built, so that a constructor that throws does not leave the
  // destructor to destroy the old one twice.
  built_ = false;
  new (storage_) Fields(head_, body_);
  built_ = true;
}

ParseStep RequestParser::Feed(std::string_view input) {
  Fields& parser = fields();
  ErrorCode ec;
  // Read before put(), so that the call in which the header block ends can be told from later
  // ones.
  bool header_was_done = parser.is_header_done();
  std::size_t used = parser.put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (!header_was_done) header_bytes_ += used;
  bool header_done = parser.is_header_done();
  auto refuse = [used](int status) { return ParseStep{ParseStep::Kind::kRefused, status, used}; };
  // Until the header block ends, bytes held but not consumed count too. The limit is 1,052,672:
  // with 1,000,000 bytes consumed and 52,672 left over, the request is refused without waiting for
  // more.
  if (ec == http::error::header_limit || header_bytes_ > kHeaderLimit ||
      (!header_done && header_bytes_ + (input.size() - used) >= kHeaderLimit)) {
    return refuse(431);
  }
  if (ec == http::error::body_limit) return refuse(413);
  // `need_more` only says that the input ended too early, so it falls through to kNeedInput.
  if (ec && ec != http::error::need_more) return refuse(400);
  // Tested before the header case: a request without a body can finish together with its header
  // and then reports kDone, never kHeaderDone.
  if (!ec && parser.is_done()) return {ParseStep::Kind::kDone, 0, used};
  if (!ec && !header_was_done && header_done) {
    // The body is parsed as it arrives, not held back until Beast sees it whole.
    parser.eager(true);
    return {ParseStep::Kind::kHeaderDone, 0, used};
  }
  if (!ec && used > 0) return {ParseStep::Kind::kProgress, 0, used};
  return {ParseStep::Kind::kNeedInput, 0, used};
}

bool RequestParser::HeaderDone() const { return fields().is_header_done(); }

bool RequestParser::Done() const { return fields().is_done(); }

bool RequestParser::KeepAlive() const { return fields().keep_alive(); }

bool RequestParser::Fill(Request& request) const {
  request.method = head_.View(head_.method);
  request.target = head_.View(head_.target);
  request.version = head_.version;
  std::string_view target = request.target;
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
  request.raw_path = target.substr(0, query);
  request.raw_query =
      query == std::string_view::npos ? std::string_view() : target.substr(query + 1);
  // On failure the method, target and raw parts are already set, but headers and body still hold
  // what the request had before.
  if (!DecodePath(request.raw_path, request.path)) return false;
  request.headers.clear();
  for (const auto& [name, value] : head_.fields) {
    // Values were stored as received, so the surrounding blanks are trimmed here, on the view and
    // without a copy.
    request.headers.emplace_back(head_.View(name), TrimBlanks(head_.View(value)));
  }
  request.body = body_;
  return true;
}

}  // namespace tarnwick::web
