// The home page: every path without a route of its own, with every method.
// It shows the site's name and a fixed description.
#pragma once

#include "web/request.h"
#include "web/templates.h"

namespace home {

inline constexpr const char* kDescription =
    "This is where you'll own your files and share them freely.";

// The handler, rendering `tmpl` ("home.html"; null gives an empty page)
// with `Name`, the site name at the time of the request, and
// `Description`.
web::Handler Handler(const web::Template* tmpl);

}  // namespace home
