#pragma once

// Internal to the web layer: one connection's request parser, fed from its read buffer. Beast
// stays inside the .cpp, so that it can be driven (and tested) without a socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.h"

namespace tarnwick::web {

// Request line and headers together; larger gets 431.
inline constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Request body; larger gets 413.
inline constexpr std::uint64_t kBodyLimit = 1u << 20;
// The longest header name or value accepted. Beast's own header container keeps field sizes in
// 16 bits and throws std::length_error beyond this; no field that large is ever let through, so
// nothing built on Beast's containers later can blow up on one.
inline constexpr std::size_t kFieldLimit = 65533;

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

// What one RequestParser::Feed came to.
struct ParseStep {
  enum class Kind : std::uint8_t {
    kNeedInput,   // nothing more can be parsed from what was given: read more
    kProgress,    // parsed some; feed the rest
    kHeaderDone,  // the header block has just ended and a body follows; feed the rest
    kDone,        // the whole request is in
    kRefused,     // the request is refused, with `status`
  };
  Kind kind = Kind::kNeedInput;
  int status = 0;        // of a refusal: 400, 413 or 431
  std::size_t used = 0;  // how many bytes from the front of the input were consumed
};

// Parses one request after another into RequestHead and a body string. Next to what Beast
// checks, it refuses a header block of kHeaderLimit or more and header fields above kFieldLimit
// (431), and any Transfer-Encoding other than a lone "chunked" (400): Beast would take "chunked,
// gzip" as a request without body and read the body as the next request. Its buffers keep their
// capacity from one request to the next.
class RequestParser {
 public:
  RequestParser() = default;
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Forgets the last request; the next Feed starts a new one.
  void Start();
  // Parses from the front of `input`, the bytes read and not consumed yet. The caller drops
  // `used` bytes from its buffer and, unless told to read more, feeds the rest again.
  [[nodiscard]] ParseStep Feed(std::string_view input);

  // Gives back the body's buffer if a large request made it grow past `kept`.
  void TrimBody(std::size_t kept) {
    if (body_.capacity() > kept) std::string().swap(body_);
  }

  [[nodiscard]] bool HeaderDone() const;
  [[nodiscard]] bool Done() const;
  [[nodiscard]] bool KeepAlive() const;
  [[nodiscard]] const RequestHead& head() const { return head_; }

  // Points `request`'s method, target, paths, query, headers and body at the parsed request,
  // whose buffers they view. The target's absolute form ("http://host/path?query") is routed by
  // its path and query. False when the path's percent-encoding is invalid.
  [[nodiscard]] bool Fill(Request& request) const;

 private:
  class Fields;  // Beast's parser, storing into head_ and body_
  static constexpr std::size_t kFieldsSize = 128;
  static constexpr std::size_t kFieldsAlign = 8;
  Fields& fields();
  [[nodiscard]] const Fields& fields() const;

  RequestHead head_;
  std::string body_;
  // Beast counts its header limit over the bytes of one put() only, so the whole block's bytes
  // are counted here.
  std::size_t header_bytes_ = 0;
  // A Fields built in place for each request, as std::optional would hold it: the type stays out
  // of this header, and no allocation is made for it.
  alignas(kFieldsAlign) std::byte storage_[kFieldsSize];
  bool built_ = false;
};

}  // namespace tarnwick::web
