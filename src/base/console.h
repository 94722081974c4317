#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwick {

// "YYYY/MM/DD HH:MM:SS " in local time.
[[nodiscard]] std::string StandardLogPrefix();

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to `stream` with one write.
void StandardLog(std::FILE* stream, std::string_view message);

// Abnormal stop: "panic: " + message + "\n" and a stack trace on standard error, then exit
// status 2.
[[noreturn]] void Panic(std::string_view message);

// Writes `text` to `stream` with a single write call, so concurrent lines never interleave.
void WriteWhole(std::FILE* stream, std::string_view text);

}  // namespace tarnwick
