#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwick {

// "YYYY/MM/DD HH:MM:SS " in local time.
[[nodiscard]] std::string StandardLogPrefix();

// What a line on standard error reports; shown only in the JSON form.
enum class LogLevel { kInfo, kError };

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to `stream` with one write; with JSON logs
// {"time":"...","level":"error","msg":"message"} instead.
void StandardLog(std::FILE* stream, std::string_view message, LogLevel level = LogLevel::kError);

// Abnormal stop: "panic: " + message + "\n" and a stack trace on standard error, then exit
// status 2. With JSON logs, one object with "level":"panic", the message and the stack.
[[noreturn]] void Panic(std::string_view message);

// Writes `text` to `stream` with a single write call, so concurrent lines never interleave.
void WriteWhole(std::FILE* stream, std::string_view text);

}  // namespace tarnwick
