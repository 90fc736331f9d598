/*
 * Checks that a path matches a route only when equal in full, and that the rest, even an empty
 * one, reach the handler at "/".
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace {

TEST(Router, ExactPathsThenCatchAll) {
  web::Router router;
  // Each handler writes its own name, so the body shows which route matched.
  auto named = [](const char* n) {
    return [n](web::Response& res, const web::Request&) { res.body = n; };
  };
  web::AddRoute(&router, "/", named("home"));
  web::AddRoute(&router, "/setup", named("setup"));
  web::AddRoute(&router, "/login", named("login"));
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {{"/", "home"},         {"/setup", "setup"},  {"/login", "login"},
               {"/setup/", "home"},   {"/SETUP", "home"},   {"/admin", "home"},
               {"", "home"},          {"/login/x", "home"}, {"*", "home"}};
  for (const Case& c : cases) {
    const web::Route* route = web::Match(router, c.path);
    // Ends the test on null, since the handler is called through `route` next.
    ASSERT_NE(route, nullptr) << c.path;
    web::Response res;
    route->handler(res, web::Request{});
    EXPECT_EQ(res.body, c.handler) << c.path;
  }
}

}  // namespace
