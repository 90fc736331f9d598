// wrenfold: a small self-hosted server for a personal download site.
//
// Start-up runs once, in this order: load the settings, publish them to
// the handlers, create the data directory, open the catalogue, load the
// templates, build the route table, log the start line, then serve until
// serving fails. Nothing is read from the command line or environment.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#endif

#include "auth/auth.h"
#include "config/config.h"
#include "database/database.h"
#include "home.h"
#include "handlers/auth.h"
#include "logging/log.h"
#include "web/cpus.h"
#include "web/own_addresses.h"
#include "web/router.h"
#include "web/server.h"
#include "web/templates.h"
#include "web/worker_pool.h"

namespace {

constexpr const char* kSettingsPath = "config.toml";
constexpr const char* kTemplatePattern = "templates/*.html";

// mkdir -p with mode 0755 (less the umask). Failures are ignored: a data
// directory that can't be made shows up when the catalogue is opened.
void makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

// SIGTERM and SIGINT end the process at once: there is no shutdown
// sequence, and a save in progress is crash-safe. Their default action
// does that, except for the first process of a container (PID 1), which
// the kernel gives no default action, so a stop would wait for SIGKILL.
void endNow(int signal) { ::_exit(128 + signal); }

void endOnStopSignals() {
#if defined(__SANITIZE_ADDRESS__)
  // Sanitized builds check for leaks on the way out, which needs a thread
  // of its own rather than a signal handler.
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // every thread started later inherits it
  std::thread([stops] {
    int signal = 0;
    while (::sigwait(&stops, &signal) != 0) {
    }
    __lsan_do_leak_check();
    // Then end of the signal itself, as without sanitizers.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    (void)::raise(signal);
    endNow(signal);  // as PID 1
  }).detach();
#else
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = endNow;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
#endif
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
  // A write to a pipe whose reader has gone (stderr piped into `head`, a
  // log collector that restarted) must fail with EPIPE rather than end the
  // server. First of all, before any thread can log.
  (void)::signal(SIGPIPE, SIG_IGN);
  endOnStopSignals();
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
  web::AddRoute(&router, "/", home::Handler(web::Lookup(templates, "home.html")));
  web::AddRoute(&router, "/setup", handlers::Setup(accountTemplate(templates, "setup.html")),
                handlers::SetupHashes, web::JobKind::SlowOnce);
  web::AddRoute(&router, "/login", handlers::Login(accountTemplate(templates, "login.html")),
                handlers::LoginHashes);

  logging::Log("Starting wrenfold on " + settings.Port);

  web::RaiseOpenFileLimit();
  // One I/O thread and one bcrypt thread per CPU the process may use (its
  // affinity mask and cgroup quota, not the machine's count): more only
  // time-share the same cores. The pool adds the known owners' thread.
  const size_t cpus = web::UsableCpus();
  // A job is about a hash: the pool times one (a millisecond or so) to
  // start from, until it has timed jobs of its own.
  auto workers = web::StartWorkerPool({.threads = cpus, .estimateJob = auth::HashTime});
  // Before the first connection: a peer at one of this machine's own
  // addresses is a proxy (web/client.h).
  web::WatchOwnAddresses();
  web::ServerOptions options;
  options.address = settings.Port;
  options.ioThreads = cpus;
  base::Error failed = web::Serve(options, router, *workers);
  logging::Log(failed.text());
  // The worker threads still run: end without running destructors under them.
  ::_exit(1);
}
