#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick {
namespace joined_text_detail {

template <const std::string_view&... parts>
struct Joined {
  static constexpr std::size_t kSize = (parts.size() + ...);
  // One more for a terminating zero, so that the text is also a C string.
  static constexpr std::array<char, kSize + 1> kText = [] {
    std::array<char, kSize + 1> text{};
    std::size_t at = 0;
    for (std::string_view part : {parts...}) {
      for (char c : part) text[at++] = c;
    }
    return text;
  }();
};

}  // namespace joined_text_detail

// The concatenation of constant texts, made by the compiler: statement texts share a column list
// kept in one place and still cost nothing at run time. The parts must be constants with static
// storage (`constexpr std::string_view` at namespace scope).
template <const std::string_view&... parts>
inline constexpr std::string_view kJoinedText{joined_text_detail::Joined<parts...>::kText.data(),
                                              joined_text_detail::Joined<parts...>::kSize};

}  // namespace tarnwick
