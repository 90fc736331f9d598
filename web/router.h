// The route table: exact paths plus the catch-all "/", fixed before
// serving and only read afterwards. Routing looks at the path alone, so
// every request finds a handler and the router never answers 404.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"
#include "web/worker_pool.h"

namespace web {

struct Route {
  std::string pattern;  // "/" takes every path no other route takes
  Handler handler;
  // Requests for which this says true run on the worker pool instead of
  // an I/O thread: slow work such as bcrypt must not hold up other
  // connections. Null: always on the I/O thread.
  bool (*onWorkerPool)(const Request&) = nullptr;
  JobKind kind = JobKind::Slow;  // what such a request is to the pool
};

struct Router {
  std::vector<Route> routes;
};

void AddRoute(Router* router, std::string pattern, Handler handler,
              bool (*onWorkerPool)(const Request&) = nullptr, JobKind kind = JobKind::Slow);

// The route for `path`: the one whose pattern equals it, else the "/"
// route. Null only when the table has no "/" route.
const Route* Match(const Router& router, std::string_view path);

// Runs the handler of `route` for `req`; null leaves an empty 200 answer.
// A handler's exception (none should throw) is not caught here: the server
// ends that connection and goes on with the others.
Response Handle(const Route* route, const Request& req);

}  // namespace web
