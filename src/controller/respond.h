#pragma once

#include <string>
#include <string_view>

#include "json/writer.h"
#include "web/context.h"

namespace tarnwick {

// {"key":"text"} with `status`.
inline void RespondText(web::Context& ctx, int status, std::string_view key,
                        std::string_view text) {
  ctx.JSON(status, [key, text](std::string& out) { json::AppendSingleKeyObject(out, key, text); });
}

}  // namespace tarnwick
