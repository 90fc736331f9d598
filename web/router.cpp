/*
 * Searches a vector of routes in the order added; Match returns a pointer into it, which a later
 * AddRoute can leave dangling.
 */
#include "web/router.h"

namespace web {

void AddRoute(Router* router, std::string pattern, Handler handler,
              bool (*onWorkerPool)(const Request&), JobKind kind) {
  router->routes.push_back(Route{std::move(pattern), std::move(handler), onWorkerPool, kind});
}

const Route* Match(const Router& router, std::string_view path) {
  const Route* root = nullptr;
  for (const Route& route : router.routes) {
    if (route.pattern == path) return &route;
    // Only remembered, since an exact match may still follow: "/login" wins over a "/" added
    // earlier.
    if (route.pattern == "/") root = &route;
  }
  return root;
}

Response Handle(const Route* route, const Request& req) {
  Response res;
  if (route != nullptr) route->handler(res, req);
  return res;
}

}  // namespace web
