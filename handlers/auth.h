// The shared settings record and the two account pages: first-run setup
// at "/setup" and sign-in at "/login".
//
// Every handler reads the record; only a successful setup writes it. The
// record is guarded so that readers always see a consistent copy (never a
// user name without its hash), and so that of concurrent setup
// submissions exactly one creates the account.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "web/request.h"
#include "web/templates.h"

namespace handlers {

// Makes `record` the process's settings record. Start-up calls it once,
// before the server starts; a successful setup saves the record to
// "config.toml".
void Publish(config::Config record);

// A consistent copy of the whole record, and of the site name alone.
config::Config Snapshot();
std::string SiteName();

// A number that changes whenever the record does (Publish, a successful
// setup). Reading it takes no lock, so a page cached from the record can
// check on every request whether it is still current.
uint64_t SettingsVersion();

// True for requests that submit a form (every method but "GET"); those
// hash or check a password and so belong on the worker pool.
bool IsSubmission(const web::Request& req);

// The request handlers for "/setup" and "/login". `tmpl` is the page's
// template; when null, the handler still redirects as it should but
// answers an empty page where it would render one.
//
// Every answer of theirs, page or redirect, carries Cache-Control:
// no-store and forbids framing (X-Frame-Options, CSP frame-ancestors). A
// submission from another site changes nothing: when Sec-Fetch-Site is
// sent, only "same-origin" and "none" pass; otherwise, when Origin is
// sent, its host and port must be those of the Host header; a request
// with neither (a script, curl) passes. A refused setup shows the
// "Something went wrong" message, a refused sign-in the failed sign-in.
web::Handler Setup(const web::Template* tmpl);
web::Handler Login(const web::Template* tmpl);

}  // namespace handlers
