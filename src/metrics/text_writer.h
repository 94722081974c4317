#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// One label of a sample: name and (unescaped) value.
using Label = std::pair<std::string_view, std::string_view>;

// Writes the Prometheus text exposition format, version 0.0.4: per family a HELP and a TYPE line,
// then its samples, each "name{label="value",...} value". The caller keeps every sample of a
// family together, as the format requires.
class TextWriter {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  void Family(std::string_view name, std::string_view help, Type type);
  // `name` may carry a suffix of the family's name (_bucket, _sum, _count).
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void Begin(std::string_view name, std::span<const Label> labels);

  std::string out_;
};

// Escapes a label value: backslash, double quote and line feed become \\, \" and \n.
void AppendLabelValue(std::string& out, std::string_view value);
// Formats a sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double value);

}  // namespace tarnwick::metrics
