#include "json/fault_text.h"

#include <cstddef>

#include "base/hex.h"
#include "base/utf8.h"

namespace tarnwick::json {
namespace {

// `prefix` and the byte in two hexadecimal digits: "\x01", "\u0080".
void AppendHexEscape(std::string& out, std::string_view prefix, unsigned char byte) {
  out.append(prefix).push_back(kLowerHexDigits[byte >> 4]);
  out.push_back(kLowerHexDigits[byte & 0xF]);
}

// Appends the backslash escape of `byte` ("\n", "\\") when its letter is among `letters`, and
// says whether it did. The two quotings escape different sets of bytes by letter.
bool AppendShortEscape(std::string& out, unsigned char byte, std::string_view letters) {
  constexpr std::string_view kBytes = "\a\b\f\n\r\t\v\\\"";
  constexpr std::string_view kLetters = "abfnrtv\\\"";
  const std::size_t i = kBytes.find(static_cast<char>(byte));
  if (i == std::string_view::npos || letters.find(kLetters[i]) == std::string_view::npos) {
    return false;
  }
  out.push_back('\\');
  out.push_back(kLetters[i]);
  return true;
}

}  // namespace

std::string InvalidCharacterMessage(char c, std::string_view place) {
  std::string message = "invalid character ";
  message.append(QuoteByte(static_cast<unsigned char>(c))).append(" ").append(place);
  return message;
}

std::string WrongTypeMessage(Kind found, std::string_view record, std::string_view key,
                             std::string_view field_type) {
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
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string out = "'";
  if (!AppendShortEscape(out, c, "abfnrtv\\")) {
    if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x", c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0xA1 || c == 0xAD) {
      // The C1 controls, the no-break space and the soft hyphen are not printable.
      AppendHexEscape(out, "\\u00", c);
    } else {
      AppendUtf8(out, c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (AppendShortEscape(out, byte, "\"\\nrt")) continue;
    if (byte < 0x20 || byte == 0x7F) {
      AppendHexEscape(out, "\\x", byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tarnwick::json
