/*
 * Checks JSON text and then reads values out of it. An iterative scanner validates one value, and
 * two entry points wrap it: one ignores whatever follows the value, the other accepts only white
 * space there. Both return a slice of the input, which the pull reader walks with a single cursor,
 * relying on that check instead of looking for faults again. Number conversion, key matching and
 * the building of fault messages are stateless functions beside them.
 */
#include "json/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "json/utf8.h"

namespace tarnwick::json {
namespace {

// Nesting deeper than this is refused, so that no input can make any later walk over a value
// (ours or a caller's) unreasonably deep.
constexpr std::size_t kMaxDepth = 10000;

constexpr std::string_view kInStringEscape = "in string escape code";
constexpr std::string_view kInHexEscape = "in \\u hexadecimal character escape";
constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterDecimalPoint = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";

// Byte classes inside a string: plain ASCII, the bytes that end a run (quote, backslash and
// the control characters, which are faults), and the start or middle of a UTF-8 sequence.
enum ByteClass : unsigned char { kPlain, kStop, kNonAscii };
// Zero-initialised entries are kPlain, the first enumerator, so only the two other classes are
// filled in. 0x7F stays plain and is accepted inside strings.
constexpr std::array<ByteClass, 256> kStringBytes = [] {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kStop;
  table['"'] = kStop;
  table['\\'] = kStop;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kNonAscii;
  return table;
}();

// The cast is needed where char is signed: a byte from 0x80 up would otherwise be negative and
// turn into a huge index.
ByteClass ClassOf(char c) { return kStringBytes[static_cast<unsigned char>(c)]; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A loose class that says nothing about order, so "1-2" would pass as one run. It serves to find
// the end of a number in checked text, where the byte after a number is outside the class.
bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A literal name and, for each letter after the first, the place named when another byte
// stands where that letter belongs.
struct LiteralWord {
  std::string_view word;
  // places[i - 1] belongs to word[i]. Four slots fit "false"; the shorter words leave the last one
  // empty, and Literal() stops before reaching it.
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
    // The two "OrClose" openings hold only directly after a bracket. That is why "[]" and "{}"
    // pass while "[1,]" fails: after a comma the state is kValue or kKey, where a closing bracket
    // is a fault.
    enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
    pos_ = start;
    // A bracket is pushed when it opens and popped at its close. The last one decides whether a
    // comma leads to a key or to a value and which closing bracket fits.
    std::string open;  // '{' or '[' for each container that is still open
    Expect expect = Expect::kValue;
    for (;;) {
      while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
      // Between tokens a further blank would be accepted, so the place is empty.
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
            // The depth is tested before pos_ moves, so the fault names the bracket that goes too
            // deep: the 10001st open one.
            if (open.size() > kMaxDepth) return Invalid("exceeded max depth");
            ++pos_;
            expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
            break;
          }
          // On success Scalar() has already moved pos_ past the value.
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
          // This also catches a "}" after a comma, as in {"a":1,}, because kKey does not pass
          // through the close test above.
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
          // back() is valid here: kCommaOrClose is entered only while a container is still open.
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
        // The scan stops right behind the outermost value and leaves later bytes unread; judging
        // them is up to the caller.
        if (open.empty()) return ScanEnd{ScanEnd::How::kComplete, pos_, {}};
        expect = Expect::kCommaOrClose;
      }
    }
  }

 private:
  // The fault is reported at pos_, so the cursor must still stand on the offending byte when this
  // is called.
  ScanEnd Invalid(std::string_view place) const {
    return ScanEnd{ScanEnd::How::kInvalid, pos_, place};
  }
  ScanEnd Truncated(std::string_view place) const {
    return ScanEnd{ScanEnd::How::kTruncated, text_.size(), place};
  }
  bool AtEnd() const { return pos_ == text_.size(); }

  // An empty result means the scalar was well formed and pos_ is just past it; a filled one is the
  // final outcome of the whole scan.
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
      while (pos_ < text_.size() && ClassOf(text_[pos_]) != kStop) ++pos_;
      // An open string would take a blank as content, hence the empty place.
      if (AtEnd()) return Truncated({});
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      // Of the three kinds of stop byte the quote is handled above and control characters here, so
      // what remains below is a backslash.
      if (c < 0x20) return Invalid("in string literal");
      ++pos_;
      // A blank right after a backslash would be an invalid escape, so this truncation does carry
      // a place.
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

  // Requires at least one digit after "-", after "." and in the exponent; a leading zero ends
  // the integer part, so "01" is the number 0 followed by a stray "1".
  std::optional<ScanEnd> Number() {
    // Scalar() enters with "-" or a digit. Once the sign is dealt with, the cursor stands on a
    // digit in either case.
    if (text_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Truncated(kInNumber);
      if (!IsDigit(text_[pos_])) return Invalid(kInNumber);
    }
    // Nothing more is taken after a leading zero. In "[01]" the main loop then meets the "1" in
    // state kCommaOrClose and refuses it "after array element".
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      SkipDigits();
    }
    if (!AtEnd() && text_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Truncated(kAfterDecimalPoint);
      if (!IsDigit(text_[pos_])) return Invalid(kAfterDecimalPoint);
      SkipDigits();
    }
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      // The sign is optional but does not replace the digits: "1e+" is truncated, and "1e+x" is
      // refused at the "x".
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Truncated(kInExponent);
      if (!IsDigit(text_[pos_])) return Invalid(kInExponent);
      SkipDigits();
    }
    return std::nullopt;
  }

  void SkipDigits() {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }

  std::optional<ScanEnd> Literal(const LiteralWord& literal) {
    // Scalar() chose the word by its first letter, so comparison starts at the second. For "trux"
    // the loop stops at i = 3 and names places[2], which expects 'e'.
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

std::size_t SkipLeadingSpace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

std::string InvalidCharacter(char c, std::string_view place) {
  std::string message = "invalid character ";
  message.append(QuoteByte(static_cast<unsigned char>(c))).append(" ").append(place);
  return message;
}

char32_t Hex4(std::string_view text, std::size_t pos) {
  char32_t value = 0;
  for (std::size_t i = pos; i < pos + 4 && i < text.size(); ++i) {
    const char c = text[i];
    // Setting bit 0x20 folds upper case into lower case, so 'F' becomes 'f' and yields 15. Other
    // characters would give meaningless values; the digits must have been checked before.
    const char32_t digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

}  // namespace

bool EqualFoldName(std::string_view key, std::string_view name) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  constexpr std::string_view kLongS = "\xC5\xBF";
  std::size_t k = 0;
  for (const char n : name) {
    // The key ran out while name letters remain, so a mere prefix does not match.
    if (k == key.size()) return false;
    const char lower = AsciiLower(n);
    if (static_cast<unsigned char>(key[k]) < 0x80) {
      // Bytes other than letters pass through AsciiLower unchanged and have to be equal.
      if (AsciiLower(key[k]) != lower) return false;
      ++k;
    } else if (lower == 'k' && key.substr(k, kKelvinSign.size()) == kKelvinSign) {
      // Three key bytes stand for one name letter. A key written "to", Kelvin sign, "en" matches
      // "token" although it is two bytes longer, which is why lengths are not compared up front.
      k += kKelvinSign.size();
    } else if (lower == 's' && key.substr(k, kLongS.size()) == kLongS) {
      k += kLongS.size();
    } else {
      return false;
    }
  }
  // Bytes left over in the key mean that it is longer than the name.
  return k == key.size();
}

namespace {

// For a literal that from_chars found out of range: whether it is too large rather than too
// small, judged by the decimal exponent of its first significant digit.
bool IsTooLarge(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool seen_significant = false;
  std::int64_t integer_digits = 0;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) {
    // Leading zeros do not count towards the magnitude.
    if (literal[i] != '0') seen_significant = true;
    if (seen_significant) ++integer_digits;
  }
  if (seen_significant) {
    // The first significant digit of "7310" stands for thousands, so four digits give magnitude 3.
    magnitude = integer_digits - 1;
  } else if (i < literal.size() && literal[i] == '.') {
    std::int64_t leading_zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i) ++leading_zeros;
    // In "0.002" two zeros follow the point, and the first significant digit has magnitude -3.
    magnitude = -leading_zeros - 1;
  }
  const std::size_t e = literal.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = j < literal.size() && literal[j] == '-';
    if (j < literal.size() && (literal[j] == '-' || literal[j] == '+')) ++j;
    std::int64_t exponent = 0;
    for (; j < literal.size() && IsDigit(literal[j]); ++j) {
      // Once the exponent reaches a thousand million its further digits are ignored. It stays
      // below 10^10, which leaves ample room in 64 bits for the sum below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[j] - '0');
    }
    // The written exponent shifts the magnitude found in the digits: "0.002e400" gives -3 + 400 =
    // 397.
    magnitude += negative ? -exponent : exponent;
  }
  // Only the direction matters, since from_chars has already ruled out that the value fits.
  return magnitude >= 0;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators; each of those returns above.
  return "value";
}

// The result is a view into `body`, without the white space before the value. Bytes after the
// value are neither checked nor reported, so `{} x` succeeds with "{}".
Result<std::string_view> CheckFirstValue(std::string_view body) {
  const std::size_t start = SkipLeadingSpace(body);
  // Text without any value is told apart from text that breaks off inside one, which fails with
  // "unexpected EOF" below.
  if (start == body.size()) return Fail("EOF");
  const ScanEnd end = Scanner(body).Scan(start);
  switch (end.how) {
    case ScanEnd::How::kComplete:
      return body.substr(start, end.pos - start);
    case ScanEnd::How::kInvalid:
      // Indexing is in range, because the scanner reports kInvalid only for a byte that it has
      // read.
      return Fail(InvalidCharacter(body[end.pos], end.place));
    case ScanEnd::How::kTruncated:
      break;
  }
  return Fail("unexpected EOF");
}

// Uses the same scan as CheckFirstValue, but a byte other than white space after the value is a
// fault, so `{} x` is refused at the "x".
Result<std::string_view> CheckWholeText(std::string_view text) {
  constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
  const std::size_t start = SkipLeadingSpace(text);
  if (start == text.size()) return Fail(std::string(kUnexpectedEnd));
  const ScanEnd end = Scanner(text).Scan(start);
  switch (end.how) {
    case ScanEnd::How::kComplete: {
      std::size_t rest = end.pos;
      while (rest < text.size() && IsSpace(text[rest])) ++rest;
      if (rest < text.size()) return Fail(InvalidCharacter(text[rest], "after top-level value"));
      return text.substr(start, end.pos - start);
    }
    case ScanEnd::How::kInvalid:
      return Fail(InvalidCharacter(text[end.pos], end.place));
    case ScanEnd::How::kTruncated:
      break;
  }
  // A text that ends inside its value, a literal or number cut short included, is one fault.
  return Fail(std::string(kUnexpectedEnd));
}

void Reader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Moves past white space only and leaves the value itself unread, so repeated calls give the same
// answer.
Kind Reader::Peek() {
  SkipSpace();
  switch (At(pos_)) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

void Reader::SkipString() {
  ++pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    pos_ += c == '\\' ? 2 : 1;
  }
}

std::string_view Reader::Skip() {
  SkipSpace();
  const std::size_t start = pos_;
  const char first = At(pos_);
  if (first == '"') {
    SkipString();
  } else if (first == '{' || first == '[') {
    // Counting is enough to find the matching close, because the syntax check has established that
    // brackets pair up by kind. The first pass of the loop raises the depth to 1.
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        // Strings are stepped over whole, so that a bracket in a key or a text is not counted.
        SkipString();
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
  } else {
    // Covers true, false, null and numbers at once. The run ends at a comma, a closing bracket,
    // white space or the end of the text, none of which is in either class.
    while (pos_ < text_.size() &&
           (IsNumberByte(text_[pos_]) || (text_[pos_] >= 'a' && text_[pos_] <= 'z'))) {
      ++pos_;
    }
  }
  return text_.substr(start, pos_ - start);
}

bool Reader::ReadBool() {
  SkipSpace();
  const bool value = At(pos_) == 't';
  // Four bytes for "true", five for "false". Clamping keeps pos_ from passing the end of the text,
  // where a later substr would throw.
  pos_ = std::min(text_.size(), pos_ + (value ? 4 : 5));
  return value;
}

std::string_view Reader::ReadNumber() {
  SkipSpace();
  const std::size_t start = pos_;
  while (pos_ < text_.size() && IsNumberByte(text_[pos_])) ++pos_;
  // The literal is returned as written and not converted, so its range remains unchecked here.
  return text_.substr(start, pos_ - start);
}

void Reader::ReadString(std::string& out) {
  // DecodeString() only appends, so earlier content has to be dropped first.
  out.clear();
  SkipSpace();
  DecodeString(out);
}

std::string_view Reader::ReadRawString() {
  SkipSpace();
  const std::size_t start = pos_ + 1;
  SkipString();
  // Both quotes are left out: for "ab" at offset 0, start is 1 and pos_ ends at 4, which gives
  // length 2. The guard avoids a wrapped length when the text ends right after the opening quote.
  return text_.substr(start, pos_ > start ? pos_ - 1 - start : 0);
}

void Reader::DecodeString(std::string& out) {
  ++pos_;
  // Start of the run that has been read but not yet copied. Each branch that writes something else
  // to `out` flushes the run first and then sets this anew, or bytes would be lost or doubled.
  std::size_t verbatim_from = pos_;
  const auto flush = [&] { out.append(text_.substr(verbatim_from, pos_ - verbatim_from)); };
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    const ByteClass byte_class = ClassOf(c);
    if (byte_class == kPlain) {
      ++pos_;
      continue;
    }
    if (c == '"') {
      flush();
      ++pos_;
      return;
    }
    if (byte_class == kNonAscii) {
      const std::size_t length = Utf8SequenceLength(text_, pos_);
      if (length != 0) {
        // A valid sequence stays part of the current run and is copied unchanged.
        pos_ += length;
        continue;
      }
      flush();
      out.append(kReplacementCharacter);
      // Only one byte is given up before decoding resumes, so two invalid bytes in a row yield two
      // replacement characters.
      verbatim_from = ++pos_;
      continue;
    }
    flush();
    const char escape = At(pos_ + 1);
    pos_ += 2;
    switch (escape) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t unit = Hex4(text_, pos_);
        pos_ += 4;
        if (unit >= 0xD800 && unit < 0xE000) {
          // Only a high surrogate directly followed by an escaped low one makes a pair; anything
          // else is a lone surrogate, and the escape after it is read on its own.
          if (unit < 0xDC00 && At(pos_) == '\\' && At(pos_ + 1) == 'u') {
            const char32_t low = Hex4(text_, pos_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              unit = 0xFFFD;
            }
          } else {
            unit = 0xFFFD;
          }
        }
        AppendUtf8(out, unit);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(escape);
        break;
    }
    // The escape's source bytes are left out of the next run.
    verbatim_from = pos_;
  }
  flush();
}

// The bracket is stepped over without being tested, so the caller must know from Peek() that an
// object comes next.
void Reader::EnterObject() {
  SkipSpace();
  ++pos_;
}

std::optional<std::string_view> Reader::NextKey() {
  SkipSpace();
  // The first key has no comma before it and later ones do; accepting both here lets one loop
  // handle them alike.
  if (At(pos_) == ',') {
    ++pos_;
    SkipSpace();
  }
  if (At(pos_) != '"') {
    // Consuming the brace leaves the cursor behind the object, ready for whatever follows in the
    // enclosing container.
    if (At(pos_) == '}') ++pos_;
    return std::nullopt;
  }
  // Most keys are plain ASCII without escapes and are handed out in place.
  std::size_t end = pos_ + 1;
  while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
         static_cast<unsigned char>(text_[end]) < 0x80) {
    ++end;
  }
  std::string_view key;
  if (At(end) == '"') {
    key = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    // pos_ still stands on the opening quote, so the key is decoded from its beginning, including
    // the part already looked at.
    key_buffer_.clear();
    DecodeString(key_buffer_);
    // The view refers to the shared buffer. Reading a nested object through the same reader can
    // overwrite it, so a key needed after its value has been read must be copied or resolved
    // first.
    key = key_buffer_;
  }
  SkipSpace();
  ++pos_;  // ':'
  return key;
}

void Reader::EnterArray() {
  SkipSpace();
  ++pos_;
}

bool Reader::NextElement() {
  SkipSpace();
  const char c = At(pos_);
  // The end of the text counts as a close, so a caller's loop over the elements terminates there
  // too.
  if (c == ']' || pos_ >= text_.size()) {
    pos_ = std::min(text_.size(), pos_ + 1);
    return false;
  }
  // For "[1,2]" the first call stands on "1" and moves nothing, the second steps over the comma,
  // and the third consumes "]" and returns false.
  if (c == ',') ++pos_;
  return true;
}

// Two passes let an exact match win over an earlier one that differs in case: with names "ID" and
// "id", the key "id" gives 1, where a single combined pass would give 0.
std::optional<std::size_t> FindName(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldName(key, names[i])) return i;
  }
  return std::nullopt;
}

bool IsValidNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    // Reports whether at least one digit was there, which the grammar asks for in each of the
    // three parts.
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero stands alone: "01" leaves i at 1, and the comparison with the size at the end
  // refuses it.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

Result<double> ParseNumber(std::string_view literal) {
  double value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // Both conditions are needed: from_chars reads "1.5x" without an error but stops at the "x", and
  // that has to count as invalid syntax.
  if (error == std::errc() && end == literal.data() + literal.size()) return value;
  if (error == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range; a number too small to represent is no fault and
    // reads as zero.
    if (!IsTooLarge(literal)) return literal.starts_with('-') ? -0.0 : 0.0;
    return Fail("parsing " + QuoteText(literal) + ": value out of range");
  }
  return Fail("parsing " + QuoteText(literal) + ": invalid syntax");
}

std::optional<std::string_view> FindOutOfRangeNumber(std::string_view checked_value) {
  std::size_t i = 0;
  while (i < checked_value.size()) {
    const char c = checked_value[i];
    if (c == '"') {
      // Digits inside strings are passed over. Skipping the byte after a backslash keeps an
      // escaped quote from ending the string early.
      for (++i; i < checked_value.size() && checked_value[i] != '"'; ++i) {
        if (checked_value[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || IsDigit(c)) {
      const std::size_t start = i;
      while (i < checked_value.size() && IsNumberByte(checked_value[i])) ++i;
      const std::string_view literal = checked_value.substr(start, i - start);
      // Conversion serves purely as the range test, and its value is dropped. The result is a view
      // of the literal inside `checked_value`.
      if (!ParseNumber(literal)) return literal;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::string WrongTypeMessage(Kind found, std::string_view record, std::string_view key,
                             std::string_view field_type) {
  // Record, key and type are inserted as given, without quoting or escaping.
  std::string message = "json: cannot unmarshal ";
  message.append(KindName(found))
      .append(" into field ")
      .append(record)
      .append(".")
      .append(key)
      .append(" of type ")
      .append(field_type);
  return message;
}

std::string WrongTopLevelMessage(Kind found, std::string_view type) {
  std::string message = "json: cannot unmarshal ";
  message.append(KindName(found)).append(" into a value of type ").append(type);
  return message;
}

std::string QuoteByte(unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  // Inside single quotes only the single quote needs a backslash; the double quote is shown bare.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        // The high half of the byte picks the first hex digit and the low half the second: 0x1B
        // gives \x1b.
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {
        // The C1 controls, the no-break space and the soft hyphen are not printable.
        out.append("\\u00").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        // The byte is taken as a code point by itself, not as part of a sequence. The first byte
        // of a UTF-8 "é", 0xC3, is therefore shown as 'Ã'.
        AppendUtf8(out, c);
      }
  }
  out.push_back('\'');
  return out;
}

std::string QuoteText(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // The control test below needs the unsigned value: where char is signed, a UTF-8 byte would be
    // negative and count as less than 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out.append("\\x").push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable in the message.
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnwick::json
