/*
 * Hands out the values of an already checked JSON text one by one, moving a single cursor forward
 * over it. White space is skipped at the start of a read, and commas and colons are consumed by
 * the key and element steps, so value reads don't meet them. Strings are either stepped over,
 * returned raw or decoded into a caller's buffer. Since syntax is not checked again, a read of the
 * wrong kind misplaces the cursor for the reads that follow.
 */
#include "json/pull_reader.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/lexical.h"
#include "json/number.h"

namespace tarnwick::json {

void Reader::SkipSpace() { pos_ = PastSpace(text_, pos_); }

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
      // Numbers are recognised by elimination; the '\0' that At() gives at the end of the text
      // lands here too.
      return Kind::kNumber;
  }
}

void Reader::SkipContainer() {
  // One counter serves both bracket kinds, as the earlier check has matched them. It becomes 1 at
  // the opening bracket under the cursor.
  std::size_t depth = 0;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      // Brackets inside a string must not change the depth.
      pos_ = EndOfString(text_, pos_);
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

std::string_view Reader::Skip() {
  SkipSpace();
  const std::size_t start = pos_;
  switch (At(pos_)) {
    case '"':
      pos_ = EndOfString(text_, pos_);
      break;
    case '{':
    case '[':
      SkipContainer();
      break;
    case 't':
    case 'f':
      (void)ReadBool();
      break;
    case 'n':
      pos_ = std::min(text_.size(), pos_ + 4);
      break;
    default:
      (void)ReadNumber();
  }
  return text_.substr(start, pos_ - start);
}

bool Reader::ReadBool() {
  SkipSpace();
  const bool value = At(pos_) == 't';
  // The clamp keeps pos_ within the text, since substr throws for a start beyond the end.
  pos_ = std::min(text_.size(), pos_ + (value ? 4 : 5));
  return value;
}

std::string_view Reader::ReadNumber() {
  SkipSpace();
  const std::size_t start = pos_;
  pos_ = ScanNumber(text_, pos_).end;
  return text_.substr(start, pos_ - start);
}

void Reader::ReadString(std::string& out) {
  out.clear();
  SkipSpace();
  DecodeString(out);
}

std::string_view Reader::ReadRawString() {
  SkipSpace();
  const std::size_t start = pos_ + 1;
  pos_ = EndOfString(text_, pos_);
  return text_.substr(start, pos_ > start ? pos_ - 1 - start : 0);
}

void Reader::DecodeString(std::string& out) {
  ++pos_;
  std::size_t verbatim_from = pos_;
  // Plain and valid UTF-8 bytes are copied in runs; a run is flushed before anything that has to
  // be rewritten.
  const auto flush = [&] { out.append(text_.substr(verbatim_from, pos_ - verbatim_from)); };
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    const StringByte byte_class = ClassOfStringByte(c);
    if (byte_class == kPlainByte) {
      ++pos_;
      continue;
    }
    if (c == '"') {
      flush();
      ++pos_;
      return;
    }
    if (byte_class == kNonAsciiByte) {
      const std::size_t length = Utf8SequenceLength(text_, pos_);
      if (length != 0) {
        pos_ += length;
        continue;
      }
      flush();
      out.append(kReplacementCharacter);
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
    verbatim_from = pos_;
  }
  flush();
}

void Reader::EnterObject() {
  SkipSpace();
  ++pos_;
}

std::optional<std::string_view> Reader::NextKey() {
  SkipSpace();
  if (At(pos_) == ',') {
    ++pos_;
    SkipSpace();
  }
  if (At(pos_) != '"') {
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
    key_buffer_.clear();
    DecodeString(key_buffer_);
    // This key points into key_buffer_, which a NextKey() call for a nested object can overwrite
    // as well.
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
  if (c == ']' || pos_ >= text_.size()) {
    pos_ = std::min(text_.size(), pos_ + 1);
    return false;
  }
  // The comma belongs to the step between elements, so the caller's next read starts at the value.
  if (c == ',') ++pos_;
  return true;
}

}  // namespace tarnwick::json
