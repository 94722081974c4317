#pragma once

namespace tarnwick::web {

class CorsPolicy;
class StaticFiles;

// What a server serves besides its routes; both optional, owned elsewhere and only read while
// serving. Each costs the API's requests nothing until it is switched on: the files are looked
// up on a router miss only, the origins' list when a request carries an Origin header.
struct Site {
  const StaticFiles* files = nullptr;  // GET and HEAD on paths no route has
  const CorsPolicy* cors = nullptr;    // answers to browsers on the origins it allows
};

}  // namespace tarnwick::web
