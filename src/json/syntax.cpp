#include "json/syntax.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "base/hex.h"
#include "json/fault_text.h"
#include "json/lexical.h"
#include "json/number.h"

namespace tarnwick::json {
namespace {

// Nesting deeper than this is refused, so that no input can make any later walk over a value
// (ours or a caller's) unreasonably deep.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kInStringEscape = "in string escape code";
constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";

// A literal name and, for each letter after the first, the place named when another byte
// stands where that letter belongs.
struct LiteralWord {
  std::string_view word;
  std::array<std::string_view, 4> places;
};
constexpr LiteralWord kTrue{"true",
                            {"in literal true (expecting 'r')", "in literal true (expecting 'u')",
                             "in literal true (expecting 'e')"}};
constexpr LiteralWord kFalse{
    "false",
    {"in literal false (expecting 'a')", "in literal false (expecting 'l')",
     "in literal false (expecting 's')", "in literal false (expecting 'e')"}};
constexpr LiteralWord kNull{"null",
                            {"in literal null (expecting 'u')", "in literal null (expecting 'l')",
                             "in literal null (expecting 'l')"}};

// How a scan of one value ended.
struct ScanEnd {
  enum class How { kComplete, kInvalid, kTruncated };
  How how;
  // kComplete: just past the value. kInvalid: the offending byte.
  std::size_t pos;
  // kInvalid: the place of the offending byte. kTruncated: the place a blank after the last byte
  // would have been refused at, empty when a blank would have been fine there; whole-document
  // reading reports that blank, as if the text had been closed by one.
  std::string_view place;
};

// Checks the syntax of one value without building anything. Containers are tracked on an
// explicit stack, so nesting costs no call depth.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  ScanEnd Scan(std::size_t start) {
    enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
    pos_ = start;
    std::string open;  // '{' or '[' for each container that is still open
    Expect expect = Expect::kValue;
    for (;;) {
      // Written out on the member rather than through PastSpace(): g++ then keeps the whole
      // loop in registers, some 8% fewer instructions per check (json_decode.sh --instructions).
      while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      if (pos_ == text_.size()) return Truncated({});
      const char c = text_[pos_];
      bool value_ended = false;
      switch (expect) {
        case Expect::kValueOrClose:
          if (c == ']') {
            ++pos_;
            open.pop_back();
            value_ended = true;
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{' || c == '[') {
            open.push_back(c);
            if (open.size() > kMaxDepth) return Invalid("exceeded max depth");
            ++pos_;
            expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
            break;
          }
          if (auto fault = Scalar(c)) return *fault;
          value_ended = true;
          break;
        case Expect::kKeyOrClose:
          if (c == '}') {
            ++pos_;
            open.pop_back();
            value_ended = true;
            break;
          }
          [[fallthrough]];
        case Expect::kKey:
          if (c != '"') return Invalid("looking for beginning of object key string");
          if (auto fault = String()) return *fault;
          expect = Expect::kColon;
          break;
        case Expect::kColon:
          if (c != ':') return Invalid("after object key");
          ++pos_;
          expect = Expect::kValue;
          break;
        case Expect::kCommaOrClose: {
          const bool in_object = open.back() == '{';
          if (c == ',') {
            ++pos_;
            expect = in_object ? Expect::kKey : Expect::kValue;
          } else if (c == (in_object ? '}' : ']')) {
            ++pos_;
            open.pop_back();
            value_ended = true;
          } else {
            return Invalid(in_object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
      if (value_ended) {
        if (open.empty()) return ScanEnd{ScanEnd::How::kComplete, pos_, {}};
        expect = Expect::kCommaOrClose;
      }
    }
  }

 private:
  ScanEnd Invalid(std::string_view place) const {
    return ScanEnd{ScanEnd::How::kInvalid, pos_, place};
  }
  ScanEnd Truncated(std::string_view place) const {
    return ScanEnd{ScanEnd::How::kTruncated, text_.size(), place};
  }
  bool AtEnd() const { return pos_ == text_.size(); }

  std::optional<ScanEnd> Scalar(char c) {
    switch (c) {
      case '"':
        return String();
      case 't':
        return Literal(kTrue);
      case 'f':
        return Literal(kFalse);
      case 'n':
        return Literal(kNull);
      default:
        if (c == '-' || IsDigit(c)) return Number();
        return Invalid("looking for beginning of value");
    }
  }

  std::optional<ScanEnd> String() {
    ++pos_;
    for (;;) {
      while (pos_ < text_.size() && ClassOfStringByte(text_[pos_]) != kStopByte) ++pos_;
      if (AtEnd()) return Truncated({});
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return Invalid("in string literal");
      ++pos_;
      if (AtEnd()) return Truncated(kInStringEscape);
      switch (text_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int digit = 0; digit < 4; ++digit, ++pos_) {
            if (AtEnd()) return Truncated(kInHexEscape);
            if (!IsHexDigit(text_[pos_])) return Invalid(kInHexEscape);
          }
          break;
        default:
          return Invalid(kInStringEscape);
      }
    }
  }

  std::optional<ScanEnd> Number() {
    const NumberScan number = ScanNumber(text_, pos_);
    pos_ = number.end;
    if (number.fault.empty()) return std::nullopt;
    return AtEnd() ? Truncated(number.fault) : Invalid(number.fault);
  }

  std::optional<ScanEnd> Literal(const LiteralWord& literal) {
    ++pos_;
    for (std::size_t i = 1; i < literal.word.size(); ++i, ++pos_) {
      if (AtEnd()) return Truncated(literal.places[i - 1]);
      if (text_[pos_] != literal.word[i]) return Invalid(literal.places[i - 1]);
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string_view> CheckFirstValue(std::string_view body) {
  const std::size_t start = PastSpace(body, 0);
  if (start == body.size()) return Fail("EOF");
  const ScanEnd end = Scanner(body).Scan(start);
  switch (end.how) {
    case ScanEnd::How::kComplete:
      return body.substr(start, end.pos - start);
    case ScanEnd::How::kInvalid:
      return Fail(InvalidCharacterMessage(body[end.pos], end.place));
    case ScanEnd::How::kTruncated:
      break;
  }
  return Fail("unexpected EOF");
}

Result<std::string_view> CheckWholeText(std::string_view text) {
  constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
  const std::size_t start = PastSpace(text, 0);
  if (start == text.size()) return Fail(std::string(kUnexpectedEnd));
  const ScanEnd end = Scanner(text).Scan(start);
  switch (end.how) {
    case ScanEnd::How::kComplete: {
      const std::size_t rest = PastSpace(text, end.pos);
      if (rest < text.size())
        return Fail(InvalidCharacterMessage(text[rest], "after top-level value"));
      return text.substr(start, end.pos - start);
    }
    case ScanEnd::How::kInvalid:
      return Fail(InvalidCharacterMessage(text[end.pos], end.place));
    case ScanEnd::How::kTruncated:
      break;
  }
  // A text that ends inside its value, a literal or number cut short included, is one fault.
  return Fail(std::string(kUnexpectedEnd));
}

}  // namespace tarnwick::json
