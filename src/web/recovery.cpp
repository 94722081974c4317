/*
 * Turns a failure in a handler chain into one entry on standard error and an aborted Context.
 * Recover and RecordBrokenPipe each pick the JSON or the coloured text form by JsonLogs(), build
 * the whole entry in one string, write it with one WriteWhole call and only then change the
 * context. Request headers reach either form through HeaderBlock, which masks the values that are
 * not on a fixed list.
 */
#include "web/recovery.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/console.h"
#include "base/log_format.h"
#include "base/stack_trace.h"
#include "web/engine.h"
#include "web/request_log.h"

namespace tarnwick::web {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Raises the first letter and each letter after a hyphen and lowers the rest, so "x-API-key"
// becomes "X-Api-Key". Only ASCII letters change.
void AppendCanonicalName(std::string& out, std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
    upper = c == '-';
  }
}

// Headers whose values say nothing about the caller's credentials or session; every other
// value is written as "*". A list of what may be shown, not of what must be hidden: a service
// behind a proxy gets headers nobody here has heard of (X-Api-Key, a proxy's own tokens).
bool ValueIsShown(std::string_view canonical_name) {
  // Entries must be spelled in canonical form, because the comparison below is exact:
  // "content-type" would not match and its value would be masked.
  static constexpr std::string_view kShown[] = {
      "Host",         "User-Agent",     "Accept",           "Accept-Encoding",   "Accept-Language",
      "Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding", "Connection",
      "Expect",       "Cache-Control",  "Pragma",
  };
  for (std::string_view shown : kShown) {
    if (canonical_name == shown) return true;
  }
  return false;
}

std::string Entry(std::string_view log_prefix, std::string_view message) {
  std::string entry;
  // The 8 covers two newlines, the five bytes of kRed and a possible closing newline.
  entry.reserve(8 + log_prefix.size() + message.size());
  entry.append("\n\n").append(kRed).append(log_prefix).append(message);
  // RecoveryEntry and BrokenPipeEntry end their message with kReset, so for them the newline is
  // added here, after the colour has been switched off.
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

// The JSON form of both entries: one object on one line.
std::string JsonEntry(const Request& request, std::string_view message,
                      std::string_view description, bool with_headers, std::string_view stack) {
  std::string entry;
  JsonLine line(entry);
  line.Time(std::chrono::system_clock::now())
      .Text("level", "error")
      .Text("msg", message)
      .Text("request_id", request.request_id)
      .Text("method", request.method)
      .Text("path", request.path)
      .Text("error", description);
  if (with_headers) line.Text("headers", HeaderBlock(request));
  // RecordBrokenPipe passes an empty stack, which leaves the field out instead of writing an empty
  // text.
  if (!stack.empty()) line.Text("stack", stack);
  line.End();
  return entry;
}

}  // namespace

std::string HeaderBlock(const Request& request) {
  std::string block;
  AppendEscaped(block, request.method);
  block.push_back(' ');
  AppendEscaped(block, request.target);
  block.append(request.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  for (const auto& [name, value] : request.headers) {
    block.append("\r\n");
    // Marks where the name begins, so that its canonical form can be checked inside `block`
    // without a second string. The view made from it is used before the next append, which may
    // move the bytes.
    std::size_t start = block.size();
    AppendCanonicalName(block, name);
    if (ValueIsShown(std::string_view(block).substr(start))) {
      block.append(": ");
      AppendEscaped(block, value);
    } else {
      block.append(": *");
    }
  }
  return block;
}

// Rethrows the failure to learn its type. `failure` must not be null, since std::rethrow_exception
// requires an exception. The text is copied into the result before the handler ends, so it does
// not depend on the exception living on.
std::string DescribeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string RecoveryEntry(std::string_view log_prefix, std::string_view timestamp, bool debug,
                          std::string_view header_block, std::string_view description,
                          std::string_view stack) {
  std::string message = "[Recovery] ";
  message.append(timestamp).append(" panic recovered:\n");
  if (debug) message.append(header_block).push_back('\n');
  message.append(description).push_back('\n');
  // The reset comes after the stack, so the red that Entry opens covers the whole message.
  message.append(stack).append(kReset);
  return Entry(log_prefix, message);
}

std::string BrokenPipeEntry(std::string_view log_prefix, std::string_view description,
                            std::string_view header_block) {
  std::string message(description);
  message.push_back('\n');
  message.append(header_block).append(kReset);
  return Entry(log_prefix, message);
}

void Recover(Context& context, std::exception_ptr failure) {
  bool debug = CurrentMode() == Mode::kDebug;
  if (JsonLogs()) {
    WriteWhole(stderr, JsonEntry(context.request(), "panic recovered", DescribeFailure(failure),
                                 debug, StackTrace()));
    context.AbortWithStatus(500);
    return;
  }
  // LogTimestamp returns a view into a per-thread cache; RecoveryEntry copies it into the entry
  // within this same expression.
  std::string entry =
      RecoveryEntry(StandardLogPrefix(), LogTimestamp(std::chrono::system_clock::now()), debug,
                    debug ? HeaderBlock(context.request()) : std::string(),
                    DescribeFailure(failure), StackTrace());
  WriteWhole(stderr, entry);
  context.AbortWithStatus(500);
}

void RecordBrokenPipe(Context& context, std::string description) {
  // `description` is still needed here, so the entry is written before the text is moved into the
  // context below. Unlike Recover, this path includes the header block in every mode.
  WriteWhole(stderr, JsonLogs()
                         ? JsonEntry(context.request(), "answer not sent", description, true, {})
                         : BrokenPipeEntry(StandardLogPrefix(), description,
                                           HeaderBlock(context.request())));
  context.AddError(std::move(description));
  context.Abort();
}

}  // namespace tarnwick::web
