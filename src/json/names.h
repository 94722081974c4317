#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// How an object key finds the record name it fills.

namespace tarnwick::json {

// Whether `key` equals the ASCII `name` when ASCII letter case is ignored and the Kelvin sign
// (U+212A) is taken for "k" and the long s (U+017F) for "s".
[[nodiscard]] bool EqualFoldName(std::string_view key, std::string_view name);

// Finds the entry whose name `key` fills: an exact match first, otherwise a match that ignores
// case as EqualFoldName does. `name_of(entry)` is the entry's name, which must be ASCII.
template <class Entry, class NameOf>
[[nodiscard]] std::optional<std::size_t> FindName(std::string_view key,
                                                  std::span<const Entry> entries, NameOf name_of) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (name_of(entries[i]) == key) return i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (EqualFoldName(key, name_of(entries[i]))) return i;
  }
  return std::nullopt;
}

// FindName over plain names.
[[nodiscard]] inline std::optional<std::size_t> FindName(std::string_view key,
                                                         std::span<const std::string_view> names) {
  return FindName(key, names, [](std::string_view name) { return name; });
}

}  // namespace tarnwick::json
