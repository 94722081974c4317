// The environment-file parser on arbitrary text. Beyond not crashing or hanging: every pair it
// returns has a name, and writing the pairs back out in single quotes reads them back unchanged
// (for the values that single quotes can carry).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dotenv.h"
#include "fuzz_check.h"

using tarnwick::fuzz::Check;

namespace {

// Single quotes carry any value without a quote of its own, without a final backslash (which
// would escape the closing quote) and without CR LF (which the reader turns into LF before
// anything else); a name read back must not start a new "export" statement.
bool Rewritable(const std::string& name, const std::string& value) {
  return value.find('\'') == std::string::npos && !value.ends_with('\\') &&
         value.find("\r\n") == std::string::npos && !name.starts_with("export") &&
         name.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = tarnwick::ParseDotEnv(text);
  if (!pairs) {
    Check(!pairs.error().message.empty(), "a parse fault has a description");
    return 0;
  }
  std::string rewritten;
  decltype(pairs)::value_type kept;
  for (const auto& [name, value] : *pairs) {
    Check(!name.empty(), "every pair has a name");
    if (!Rewritable(name, value)) continue;
    rewritten.append(name).append("='").append(value).append("'\n");
    kept.emplace_back(name, value);
  }
  auto again = tarnwick::ParseDotEnv(rewritten);
  Check(again.has_value(), "quoted pairs parse", rewritten);
  Check(*again == kept, "quoted pairs read back unchanged", rewritten);
  return 0;
}
