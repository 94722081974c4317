#pragma once

// The service's ten routes with the real controllers, access control, use cases and token
// service, over the in-memory stores and password hasher of tests/support/fakes: what the router
// and HTTP fuzzers drive.
#include <string_view>

#include "web/router.h"

namespace tarnwick::fuzz {

// The key the app's token service signs and verifies with. Seeds carry tokens made with it.
inline constexpr std::string_view kSigningKey = "fuzz-signing-key";

// Built once per process and never changed afterwards.
class ServiceApp {
 public:
  static const ServiceApp& Get();
  virtual ~ServiceApp() = default;
  [[nodiscard]] virtual const web::Router& router() const = 0;
};

}  // namespace tarnwick::fuzz
