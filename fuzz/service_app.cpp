/*
 * Builds one process-wide instance of the service on the first call of Get and lends out its
 * router. The constructor sets the engine's mode, silences standard output, then wires the token
 * service, the seeded repositories and the hasher into a route set. The instance owns that set, so
 * a router reference stays good until static objects are destroyed at exit.
 */
#include "service_app.h"

#include <chrono>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/fakes/memory_hasher.h"
#include "support/fakes/memory_stores.h"
#include "support/fakes/service_routes.h"
#include "web/engine.h"

namespace tarnwick::fuzz {
namespace {

using test_fakes::NewMemoryPasswordHasher;

// One account "admin" (id 1, password "pw", as the seeds log in) and one item of it whose texts
// need escaping.
std::vector<UserCredential> Accounts() {
  return {{.Id = "1",
           .Username = "admin",
           .Password = std::string(test_fakes::kFakeHashPrefix) + "pw",
           .Role = "admin"}};
}

// UserID "1" is the Id of the account above; change both together, or the item no longer belongs
// to "admin".
std::vector<Todo> Items() {
  const DateTime stamp{.year = 2025, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5};
  return {{.ID = "1",
           .Title = "a<b&c",
           .Description = "line\nbreak",
           .Completed = true,
           .UserID = "1",
           .CreatedAt = stamp,
           .UpdatedAt = stamp}};
}

class serviceApp final : public ServiceApp {
 public:
  // The redirection holds for the whole process: later prints to standard output vanish too, while
  // standard error still shows. If /dev/null cannot be opened, output stays where it was.
  serviceApp() {
    web::SetMode(web::Mode::kRelease);
    // One request-log line per request would cost more than the request itself.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    routes_ = test_fakes::NewServiceRoutes(test_fakes::ServiceParts{
        .tokens = NewJwtService(TokenConfig{.ApplicationName = "Brindlecap",
                                            .JwtSignatureKey = std::string(kSigningKey),
                                            .JwtSignedMethod = SigningMethod{.Name = "HS256"},
                                            .AccessTokenLifetime = std::chrono::hours(1),
                                            .PreviousSignatureKeys = {}}),
        .todos = test_fakes::NewMemoryTodosRepository(Items()),
        .users = test_fakes::NewMemoryUserRepository(Accounts()),
        .hasher = NewMemoryPasswordHasher()});
  }
  const web::Router& router() const override { return routes_->router(); }

 private:
  std::unique_ptr<test_fakes::ServiceRoutes> routes_;
};

}  // namespace

const ServiceApp& ServiceApp::Get() {
  // Initialised once, even when several threads make the first call together.
  static const serviceApp app;
  return app;
}

}  // namespace tarnwick::fuzz
