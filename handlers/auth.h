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
#include <string_view>

#include "auth/auth.h"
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

// True for requests that submit a form (every method but "GET"; HEAD
// too, with its fields from the query).
bool IsSubmission(const web::Request& req);

// True for the submissions whose answer costs a hash, and so belong on
// the worker pool; every other request to these pages is answered at
// once. A setup hashes once it passes the form's checks; a sign-in hashes
// whenever it names a user and a password and comes from this site,
// whichever user it names (see Login).
bool SetupHashes(const web::Request& req);
bool LoginHashes(const web::Request& req);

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
//
// A sign-in naming another user than the owner is checked against a decoy
// hash of the same cost (auth::DecoyHash), and its result never counts:
// it costs the same and is answered the same as a wrong password.
// `check` is how a password is checked; tests count the calls.
using PasswordCheck = bool (*)(std::string_view hash, std::string_view password);
web::Handler Setup(const web::Template* tmpl);
web::Handler Login(const web::Template* tmpl, PasswordCheck check = auth::CheckPassword);

}  // namespace handlers
