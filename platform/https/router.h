// A router by method and exact path. A path with routes but none for the method answers 405 with an
// Allow header; any other path answers the plain-text 404. A GET route also answers HEAD (the server sends
// no body for HEAD). Each route names the largest body its handler may read.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https/https.h"

namespace quorvane::https {

class Router {
 public:
  // Handle adds a route; a second route for the same method and path replaces the first.
  void Handle(std::string method, std::string path, Handler handler, std::size_t body_limit = kDefaultBodyLimit);
  // HandleAll sends every method and path to `handler` (for a server with a single catch-all).
  void HandleAll(Handler handler, std::size_t body_limit = kDefaultBodyLimit);

  // Serve dispatches one request. The Router must outlive the handler given by AsHandler.
  void Serve(Request& req, Response& res) const;
  Handler AsHandler() const;

  // Allowed gives the methods a path answers, as the Allow header lists them, or none for an unknown path.
  std::vector<std::string> Allowed(std::string_view path) const;

 private:
  struct Route {
    std::string method;
    Handler handler;
    std::size_t body_limit;
  };
  // path -> routes in registration order
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
  std::optional<Route> all_;
};

}  // namespace quorvane::https
