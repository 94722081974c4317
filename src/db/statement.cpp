#include "db/statement.h"

#include <cctype>

namespace tarnwick::db {
namespace {

bool StartsWithWord(std::string_view text, std::string_view word) noexcept {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  // The word must end here, so "SELECTED" does not pass for "SELECT"; `word` itself must be given
  // in upper case.
  return text.size() == word.size() ||
         std::isalnum(static_cast<unsigned char>(text[word.size()])) == 0;
}

bool ContainsUpper(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (StartsWithWord(text.substr(at), needle)) return true;
  }
  return false;
}

}  // namespace

Lane LaneOf(std::string_view sql, std::size_t param_count) noexcept {
  if (param_count == 0) return Lane::kOwn;
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())) != 0) {
    sql.remove_prefix(1);
  }
  if (StartsWithWord(sql, "SELECT")) {
    // A locking read waits on row locks like a write does.
    for (std::string_view locking : {"FOR UPDATE", "FOR SHARE", "FOR NO KEY", "FOR KEY SHARE"}) {
      if (ContainsUpper(sql, locking)) return Lane::kWrite;
    }
    return Lane::kLookup;
  }
  for (std::string_view write : {"INSERT", "UPDATE", "DELETE"}) {
    if (StartsWithWord(sql, write)) return Lane::kWrite;
  }
  // A WITH whose only changes are inserts (an insert whose rows feed another) writes rows of its
  // own like a plain insert; one that updates or deletes may change a whole table.
  if (StartsWithWord(sql, "WITH") && ContainsUpper(sql, "INSERT") &&
      !ContainsUpper(sql, "UPDATE") && !ContainsUpper(sql, "DELETE")) {
    return Lane::kWrite;
  }
  return Lane::kOwn;
}

Lane LaneCache::Of(std::string_view sql, std::size_t param_count) {
  // Without parameters the text does not matter.
  if (param_count == 0) return LaneOf(sql, 0);
  // The text alone can be the key: every non-zero parameter count gives the same lane.
  if (auto found = lanes_.find(sql); found != lanes_.end()) return found->second;
  const Lane lane = LaneOf(sql, param_count);
  if (lanes_.size() < capacity_) lanes_.emplace(sql, lane);
  return lane;
}

}  // namespace tarnwick::db

namespace tarnwick::db {

std::string SecondsText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (long long fraction = ms % 1000; fraction != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, then "1050", "050" and "05", giving
    // "1.05s". A non-zero fraction guarantees that the trimming stops.
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

}  // namespace tarnwick::db
