#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/router.h"
#include "web/site.h"

namespace tarnwick::web {

// Runs one connection of the HTTP server over memory instead of a socket, on the calling thread:
// `input` is everything the client sends, delivered in reads of at most `read_size` bytes and
// followed by the end of the stream; the result is every byte the server wrote back. The same
// reading, limits, dispatch, global handlers and writing run as for a real client, so fuzzers and
// tests can drive the whole request path from raw bytes. Anything that escapes the connection is
// thrown from here. `router` is only read.
[[nodiscard]] std::string ServeBytes(const Router& router, std::string_view input,
                                     std::size_t read_size = 16 * 1024);
// The same with what the server serves besides its routes.
[[nodiscard]] std::string ServeBytes(const Router& router, const Site& site, std::string_view input,
                                     std::size_t read_size = 16 * 1024);

}  // namespace tarnwick::web
