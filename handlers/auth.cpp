#include "handlers/auth.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "auth/auth.h"
#include "base/text.h"
#include "web/form.h"

namespace handlers {
namespace {

// The process's one settings record, behind a reader-writer lock, and the
// file a successful setup saves it to.
struct SharedConfig {
  std::shared_mutex mutex;
  config::Config record;
  // Bumped, under the lock, after each change of the record.
  std::atomic<uint64_t> version{0};
};
SharedConfig Cfg;
constexpr char CfgPath[] = "config.toml";

constexpr const char* kFillIn = "Please fill in all fields.";
constexpr const char* kMismatch = "Passwords do not match.";
constexpr const char* kWentWrong =
    "Something went wrong. Refresh the page and try again. If the issue persists, contact the "
    "developer of this application and tell them what happened.";
constexpr const char* kInvalid = "Invalid credentials.";

void renderPage(web::Response& res, const web::Template* tmpl, const web::PageData& data) {
  res.status = 200;
  res.contentType = web::kHtml;
  (void)web::Render(tmpl, data, &res.body);  // a failure leaves what was written
}

// The account pages hold a password form: never kept in a cache (a shared
// computer's back button), never shown inside another site's frame, where
// a visitor could be tricked into submitting it.
void addAccountPageHeaders(web::Response& res) {
  res.headers.emplace_back("Cache-Control", "no-store");
  res.headers.emplace_back("X-Frame-Options", "DENY");
  res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
}

struct Authority {
  std::string_view host;  // a name, an IPv4 address or a bracketed IPv6 one
  std::string_view port;  // empty when none is given
};

// Splits "host[:port]"; nullopt when it is not of that form.
std::optional<Authority> splitAuthority(std::string_view text) {
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    colon = close + 1;
    if (colon < text.size() && text[colon] != ':') return std::nullopt;
  } else {
    colon = text.find(':');
  }
  Authority a{text.substr(0, colon), {}};
  if (colon < text.size()) {
    a.port = text.substr(colon + 1);
    if (a.port.empty() || a.port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  if (a.host.empty() || a.host.find_first_of("/?#@ \t") != std::string_view::npos)
    return std::nullopt;
  return a;
}

// True when `origin` ("http://h", "https://h:8443") names the host and
// port in the Host header. Browsers leave a default port out of both, so
// a missing port stands for the origin scheme's: "https://h" matches the
// Host "h" that a TLS proxy passes through. "null" (a sandboxed frame, a
// local file) and any other scheme match nothing.
bool originMatchesHost(std::string_view origin, std::string_view host) {
  std::string_view defaultPort;
  if (origin.substr(0, 7) == "http://") {
    defaultPort = "80";
    origin.remove_prefix(7);
  } else if (origin.substr(0, 8) == "https://") {
    defaultPort = "443";
    origin.remove_prefix(8);
  } else {
    return false;
  }
  std::optional<Authority> from = splitAuthority(origin);
  std::optional<Authority> to = splitAuthority(host);
  if (!from || !to) return false;
  auto port = [&](const Authority& a) { return a.port.empty() ? defaultPort : a.port; };
  return base::EqualsIgnoringAsciiCase(from->host, to->host) && port(*from) == port(*to);
}

// False for a submission that another site's page made a browser send
// (a form that posts here): it must change nothing. Browsers name where a
// request comes from in Sec-Fetch-Site or, older ones, in Origin; with
// neither, the request comes from a script or curl, not from a page.
bool fromOwnSite(const web::Request& req) {
  if (!req.secFetchSite.empty())
    return req.secFetchSite == "same-origin" || req.secFetchSite == "none";
  if (!req.origin.empty()) return originMatchesHost(req.origin, req.host);
  return true;
}

std::string adminUser() {
  std::shared_lock lock(Cfg.mutex);
  return Cfg.record.AdminUser;
}

// Makes `user` the administrator unless one exists by now; the test and
// the writes are one step, so two racing setups can't both win. On
// success returns the record to save.
std::optional<config::Config> claimAdmin(const std::string& user, const std::string& hash) {
  std::unique_lock lock(Cfg.mutex);
  if (!auth::NeedsSetup(Cfg.record.AdminUser)) return std::nullopt;
  Cfg.record.AdminUser = user;
  Cfg.record.AdminPasswordHash = hash;
  Cfg.version.fetch_add(1, std::memory_order_release);
  return Cfg.record;
}

// Why a setup submission is refused before its password is hashed (the
// message to show), or null when it goes on to the hash.
const char* setupRefusal(const web::Request& req, const web::Form& form) {
  if (!fromOwnSite(req)) return kWentWrong;
  std::string_view username = web::Value(form, "username");
  std::string_view password = web::Value(form, "password");
  if (username.empty() || password.empty()) return kFillIn;
  if (web::Value(form, "confirm") != password) return kMismatch;
  // The settings file can only hold UTF-8; a name it can't store would
  // make the next start lose every setting.
  if (!config::Storable(username)) return kWentWrong;
  return nullptr;
}

// Whether a sign-in's password is checked (against the owner's hash or a
// decoy): only then does it cost a hash, whichever user it names. A
// submission from another site, or with a field left empty, fails as it
// is.
bool checksPassword(const web::Request& req, const web::Form& form) {
  return fromOwnSite(req) && !web::Value(form, "username").empty() &&
         !web::Value(form, "password").empty();
}

}  // namespace

void Publish(config::Config record) {
  std::unique_lock lock(Cfg.mutex);
  Cfg.record = std::move(record);
  Cfg.version.fetch_add(1, std::memory_order_release);
}

config::Config Snapshot() {
  std::shared_lock lock(Cfg.mutex);
  return Cfg.record;
}

std::string SiteName() {
  std::shared_lock lock(Cfg.mutex);
  return Cfg.record.SiteName;
}

uint64_t SettingsVersion() { return Cfg.version.load(std::memory_order_acquire); }

bool IsSubmission(const web::Request& req) { return req.method != "GET"; }

bool SetupHashes(const web::Request& req) {
  if (!IsSubmission(req) || !auth::NeedsSetup(adminUser())) return false;
  return setupRefusal(req, web::ParseForm(req, {"username", "password", "confirm"})) == nullptr;
}

bool LoginHashes(const web::Request& req) {
  if (!IsSubmission(req) || auth::NeedsSetup(adminUser())) return false;
  return checksPassword(req, web::ParseForm(req, {"username", "password"}));
}

web::Handler Setup(const web::Template* tmpl) {
  return [tmpl](web::Response& res, const web::Request& req) {
    addAccountPageHeaders(res);
    if (!auth::NeedsSetup(adminUser())) return web::Redirect(res, "/");
    if (req.method == "GET") return renderPage(res, tmpl, {});

    web::Form form = web::ParseForm(req, {"username", "password", "confirm"});
    if (const char* refusal = setupRefusal(req, form))
      return renderPage(res, tmpl, {{"Error", refusal}});
    std::string username(web::Value(form, "username"));
    auto [hash, err] = auth::HashPassword(web::Value(form, "password"));  // slow; no lock held
    if (err) return renderPage(res, tmpl, {{"Error", kWentWrong}});

    std::optional<config::Config> record = claimAdmin(username, hash);
    if (!record) return web::Redirect(res, "/");  // another setup won the race
    (void)config::Save(CfgPath, *record);  // logs its own failure; the account stands
    web::Redirect(res, "/admin");
    res.provesOwner = true;
  };
}

web::Handler Login(const web::Template* tmpl, PasswordCheck check) {
  return [tmpl, check](web::Response& res, const web::Request& req) {
    addAccountPageHeaders(res);
    config::Config cfg = Snapshot();
    if (auth::NeedsSetup(cfg.AdminUser)) return web::Redirect(res, "/setup");
    if (req.method == "GET") return renderPage(res, tmpl, {{"SiteName", cfg.SiteName}});

    web::Form form = web::ParseForm(req, {"username", "password"});
    if (checksPassword(req, form)) {
      // Another user's name costs a hash too, against a decoy no password
      // matches: the time of the answer doesn't give the owner's name away.
      bool named = web::Value(form, "username") == cfg.AdminUser;
      std::string decoy = named ? std::string() : auth::DecoyHash(cfg.AdminPasswordHash);
      bool matches = check(named ? cfg.AdminPasswordHash : decoy, web::Value(form, "password"));
      if (named && matches) {
        web::Redirect(res, "/admin");
        res.provesOwner = true;
        return;
      }
    }
    renderPage(res, tmpl, {{"Error", kInvalid}, {"SiteName", cfg.SiteName}});
  };
}

}  // namespace handlers
