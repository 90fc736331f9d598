// The shared settings record and the two account pages: first-run setup
// at "/setup" and sign-in at "/login".
//
// Every handler reads the record; only a successful setup writes it. The
// record is guarded so that readers always see a consistent copy (never a
// user name without its hash), and so that of concurrent setup
// submissions exactly one creates the account.
#pragma once

#include <shared_mutex>
#include <string>

#include "config/config.h"
#include "web/request.h"
#include "web/templates.h"

namespace handlers {

struct SharedConfig {
  mutable std::shared_mutex mutex;
  config::Config record;
};

// The process's one settings record and the file it is saved to. Set by
// start-up (Publish) before the server starts.
extern SharedConfig Cfg;
extern std::string CfgPath;

void Publish(config::Config record, std::string path);

// A consistent copy of the whole record, and of the site name alone.
config::Config Snapshot();
std::string SiteName();

// True for requests that submit a form (every method but "GET"); those
// hash or check a password and so belong on the worker pool.
bool IsSubmission(const web::Request& req);

// The request handlers for "/setup" and "/login". `tmpl` is the page's
// template; when null, the handler still redirects as it should but
// answers an empty page where it would render one.
web::Handler Setup(const web::Template* tmpl);
web::Handler Login(const web::Template* tmpl);

}  // namespace handlers
