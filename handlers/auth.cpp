#include "handlers/auth.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "auth/auth.h"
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
  web::Render(tmpl, data, &res.body);  // a failure leaves what was written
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

web::Handler Setup(const web::Template* tmpl) {
  return [tmpl](web::Response& res, const web::Request& req) {
    if (!auth::NeedsSetup(adminUser())) return web::Redirect(res, "/");
    if (req.method == "GET") return renderPage(res, tmpl, {});

    web::Form form = web::ParseForm(req, {"username", "password", "confirm"});
    std::string username(web::Value(form, "username"));
    std::string_view password = web::Value(form, "password");
    std::string_view confirm = web::Value(form, "confirm");
    if (username.empty() || password.empty()) return renderPage(res, tmpl, {{"Error", kFillIn}});
    if (confirm != password) return renderPage(res, tmpl, {{"Error", kMismatch}});
    // The settings file can only hold UTF-8; a name it can't store would
    // make the next start lose every setting.
    if (!config::Storable(username)) return renderPage(res, tmpl, {{"Error", kWentWrong}});

    auto [hash, err] = auth::HashPassword(password);  // slow; no lock held
    if (err) return renderPage(res, tmpl, {{"Error", kWentWrong}});

    std::optional<config::Config> record = claimAdmin(username, hash);
    if (!record) return web::Redirect(res, "/");  // another setup won the race
    (void)config::Save(CfgPath, *record);  // logs its own failure; the account stands
    web::Redirect(res, "/admin");
  };
}

web::Handler Login(const web::Template* tmpl) {
  return [tmpl](web::Response& res, const web::Request& req) {
    config::Config cfg = Snapshot();
    if (auth::NeedsSetup(cfg.AdminUser)) return web::Redirect(res, "/setup");
    if (req.method == "GET") return renderPage(res, tmpl, {{"SiteName", cfg.SiteName}});

    web::Form form = web::ParseForm(req, {"username", "password"});
    // The password is tested only when the user name matches exactly.
    if (web::Value(form, "username") == cfg.AdminUser &&
        auth::CheckPassword(cfg.AdminPasswordHash, web::Value(form, "password")))
      return web::Redirect(res, "/admin");
    renderPage(res, tmpl, {{"Error", kInvalid}, {"SiteName", cfg.SiteName}});
  };
}

}  // namespace handlers
