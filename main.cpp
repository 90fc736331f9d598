// wrenfold: a small self-hosted server for a personal download site.
//
// Start-up runs once, in this order: load the settings, publish them to
// the handlers, create the data directory, open the catalogue, load the
// templates, build the route table, log the start line, then serve until
// serving fails. Nothing is read from the command line or environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "config/config.h"
#include "database/database.h"
#include "handlers/auth.h"
#include "logging/log.h"
#include "web/request.h"
#include "web/router.h"
#include "web/server.h"
#include "web/templates.h"
#include "web/worker_pool.h"

namespace {

constexpr const char* kSettingsPath = "config.toml";
constexpr const char* kTemplatePattern = "templates/*.html";
constexpr const char* kDescription = "This is where you'll own your files and share them freely.";

// mkdir -p with mode 0755 (less the umask). Failures are ignored: a data
// directory that can't be made shows up when the catalogue is opened.
void makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

// Every path without a route of its own, with every method. The page
// depends on the site name alone, so each I/O thread renders it once per
// name and copies it after that: expanding the template (and ctemplate's
// process-wide name registry, behind a lock) cost more than the rest of
// the request.
web::Handler homePage(const web::TemplateSet& templates) {
  const web::Template* home = web::Lookup(templates, "home.html");
  return [home](web::Response& res, const web::Request&) {
    struct Rendered {
      const web::Template* tmpl = nullptr;
      std::string name, page;
    };
    thread_local Rendered cached;
    std::string name = handlers::SiteName();
    if (cached.tmpl != home || cached.name != name || cached.page.empty()) {
      cached.page.clear();
      web::Render(home, {{"Name", name}, {"Description", kDescription}}, &cached.page);
      cached.tmpl = home;
      cached.name = std::move(name);
    }
    res.status = 200;
    res.contentType = web::kHtml;
    res.body = cached.page;
  };
}

const web::Template* accountTemplate(const web::TemplateSet& templates, const char* name) {
  const web::Template* tmpl = web::Lookup(templates, name);
  if (tmpl == nullptr)
    logging::Log(std::string("Template ") + name + " is missing; its page will be empty");
  return tmpl;
}

}  // namespace

// The catalogue, held open until the process ends. Kept in a global with
// external linkage so the store isn't optimized away and leak checkers see
// the handle as reachable rather than lost.
sqlite3* catalogue = nullptr;

int main() {
  handlers::Publish(config::Load(kSettingsPath));
  const config::Config settings = handlers::Snapshot();

  makeDirectories(settings.DataDir + "/files");
  catalogue = database::Open(settings.DataDir + "/hub.db");

  auto [loaded, err] = web::LoadTemplates(kTemplatePattern);
  if (err) {
    std::string line = err.text() + '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
  static const web::TemplateSet templates = std::move(loaded);

  static web::Router router;
  web::AddRoute(&router, "/", homePage(templates));
  web::AddRoute(&router, "/setup", handlers::Setup(accountTemplate(templates, "setup.html")),
                handlers::IsSubmission);
  web::AddRoute(&router, "/login", handlers::Login(accountTemplate(templates, "login.html")),
                handlers::IsSubmission);

  logging::Log("Starting wrenfold on " + settings.Port);

  web::RaiseOpenFileLimit();
  auto workers = web::StartWorkerPool(std::max(1u, std::thread::hardware_concurrency()));
  web::ServerOptions options;
  options.address = settings.Port;
  logging::Log(web::Serve(options, router, *workers));
  return 1;
}
