#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/kind.h"

namespace tarnwick::json {

// A pull reader over one value that CheckFirstValue or CheckWholeText accepted. It trusts that
// check and never looks for syntax faults again, which keeps the typing pass a straight walk over
// the bytes. Each read consumes exactly one value; the caller asks Peek() first.
class Reader {
 public:
  explicit Reader(std::string_view checked_value) : text_(checked_value) {}

  // The kind of the next value.
  [[nodiscard]] Kind Peek();

  // Steps over the next value, whatever it holds, and returns its text.
  std::string_view Skip();

  [[nodiscard]] bool ReadBool();

  // The literal text of the next number.
  [[nodiscard]] std::string_view ReadNumber();

  // Replaces `out` by the next string: escapes decoded, surrogate pairs joined, a lone surrogate
  // and every byte that is not valid UTF-8 turned into U+FFFD.
  void ReadString(std::string& out);

  // The bytes between the quotes of the next string, escapes left as written.
  [[nodiscard]] std::string_view ReadRawString();

  // Objects: EnterObject(), then NextKey() until it returns nothing; after each key, read or skip
  // exactly one value. The key is decoded like ReadString() and stays valid until the next call.
  void EnterObject();
  [[nodiscard]] std::optional<std::string_view> NextKey();

  // Arrays: EnterArray(), then one value after each NextElement() that returns true.
  void EnterArray();
  [[nodiscard]] bool NextElement();

 private:
  [[nodiscard]] char At(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
  void SkipSpace();
  void SkipContainer();
  void DecodeString(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_buffer_;
};

}  // namespace tarnwick::json
