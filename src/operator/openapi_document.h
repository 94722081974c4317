#pragma once

#include <string_view>

namespace tarnwick::metrics {

// docs/openapi.yaml as it was when the binary was built (the build embeds it).
[[nodiscard]] std::string_view OpenApiDocument();

}  // namespace tarnwick::metrics
