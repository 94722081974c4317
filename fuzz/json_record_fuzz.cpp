// Request bodies read into both records, as the endpoints do. Beyond not crashing: a record that
// was read, written and read again writes the same JSON a second time (the writer's output is a
// fixed point of reader and writer), so nothing read is lost or changed by a round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "fuzz_check.h"
#include "json/reader.h"
#include "model/todo.h"
#include "model/user.h"

using tarnwick::fuzz::Check;

namespace {

template <class Record>
void RoundTrip(std::string_view body) {
  Record first;
  auto read = tarnwick::ReadJson(body, first);
  if (!read) {
    Check(!read.error().message.empty(), "a read fault has a description");
    Check(read.error().message.find('\n') == std::string::npos, "a read fault is one line",
          read.error().message);
    return;
  }
  std::string written;
  if constexpr (std::is_same_v<Record, tarnwick::Todo>) {
    if (!tarnwick::AppendJson(written, first)) return;  // a year beyond RFC 3339
  } else {
    tarnwick::AppendJson(written, first);
  }
  Check(tarnwick::json::CheckWholeText(written).has_value(), "the writer writes one JSON value",
        written);
  Record second;
  Check(tarnwick::ReadJson(written, second).has_value(), "written JSON reads back", written);
  std::string rewritten;
  if constexpr (std::is_same_v<Record, tarnwick::Todo>) {
    Check(tarnwick::AppendJson(rewritten, second).has_value(), "a read-back record writes");
  } else {
    tarnwick::AppendJson(rewritten, second);
  }
  Check(rewritten == written, "a round trip keeps the record", written + "\n" + rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<tarnwick::UserCredential>(body);
  RoundTrip<tarnwick::Todo>(body);
  (void)tarnwick::json::CheckWholeText(body);
  return 0;
}
