/*
 * Builds a metrics page as text in one growing string. A caller opens a family with its HELP and
 * TYPE lines, then adds samples; both Sample definitions share Begin for the name and labels and
 * differ in how the number is formatted. The writer keeps no record of families or samples, so
 * their order and names rest with the caller.
 */
#include "metrics/text_writer.h"

#include <charconv>
#include <cmath>

namespace tarnwick::metrics {
namespace {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Backslash and line feed are escaped in HELP text and label values, the double quote in label
// values only.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quote) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view value) { AppendEscaped(out, value, true); }

void AppendValue(std::string& out, double value) {
  // to_chars would spell these nan and inf, so they are handled first.
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    // to_chars picks the shortest digits that read back as the same double, so 5.0 comes out as 5.
    // That form has at most 24 characters, so it fits and the error code is not looked at.
    char digits[32];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
}

void TextWriter::Family(std::string_view name, std::string_view help, Type type) {
  out_.append("# HELP ").append(name).push_back(' ');
  AppendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(TypeName(type)).push_back('\n');
}

void TextWriter::Begin(std::string_view name, std::span<const Label> labels) {
  out_.append(name);
  if (!labels.empty()) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(label).append("=\"");
      AppendLabelValue(out_, value);
      out_.push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void TextWriter::Sample(std::string_view name, std::span<const Label> labels, double value) {
  Begin(name, labels);
  AppendValue(out_, value);
  out_.push_back('\n');
}

// Keeps integers exact, where a double could lose the last digits above 2^53. The largest value
// has 20 digits and fits the buffer.
void TextWriter::Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  Begin(name, labels);
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  out_.push_back('\n');
}

}  // namespace tarnwick::metrics
