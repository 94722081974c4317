#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "web/context.h"

namespace tarnwick::web {

// The request line, then one "Name: value" line per header in arrival order, joined by CRLF.
// Header names are shown in canonical form ("content-type" as "Content-Type"). Only the values of
// a short list of harmless headers (Host, User-Agent, Accept, Content-Type, Connection, ...) are
// shown; every other value, Authorization, Cookie and X-Api-Key among them, is written as "*", so
// that credentials never reach the log. Control bytes in the request line and in the values
// shown are escaped as in the request log.
[[nodiscard]] std::string HeaderBlock(const Request& request);

// what() of a standard exception; a fixed text for anything else.
[[nodiscard]] std::string DescribeFailure(std::exception_ptr failure);

// The standard-error entry for a failure that escaped a handler chain. `log_prefix` is the
// standard log form's "YYYY/MM/DD HH:MM:SS ", `timestamp` the request log's form. The header
// block is shown in debug mode only.
[[nodiscard]] std::string RecoveryEntry(std::string_view log_prefix, std::string_view timestamp,
                                        bool debug, std::string_view header_block,
                                        std::string_view description, std::string_view stack);

// The entry for a response that could not be sent because the client went away.
[[nodiscard]] std::string BrokenPipeEntry(std::string_view log_prefix, std::string_view description,
                                          std::string_view header_block);

// What the recovery handler does with a failure caught from the chain: writes the entry to
// standard error and answers 500 with an empty body (unless a response was already committed).
void Recover(Context& context, std::exception_ptr failure);

// What it does when the response could not be sent (broken pipe, connection reset): writes the
// short entry and records `description` on the request for the request log.
void RecordBrokenPipe(Context& context, std::string description);

}  // namespace tarnwick::web
