// wrenfold-check-config: checks a working directory's config.toml before
// the server starts. The server itself goes on with its defaults when the
// file can't be used (setup open, every interface), so the service's
// ExecStartPre and the container's entrypoint run this first and stop the
// start instead.
//
//   wrenfold-check-config DIR           exit 0: DIR/config.toml is missing
//                                       (a first run) or usable; exit 1:
//                                       one line on standard error with
//                                       the file and why
//   wrenfold-check-config --dial DIR    the same, and on success prints
//                                       "HOST PORT" where the server that
//                                       reads it can be reached from this
//                                       machine (the health check)
//
// It reads the file with the server's own code, so it takes the same keys
// the same way: unknown keys are ignored, a key that matches a field must
// hold a string.
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "web/listen.h"

namespace {

constexpr const char* kName = "wrenfold-check-config";

int usage() {
  std::fprintf(stderr, "usage: %s [--dial] DIRECTORY\n", kName);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool dial = false;
  int next = 1;
  if (next < argc && std::string_view(argv[next]) == "--dial") {
    dial = true;
    ++next;
  }
  if (argc - next != 1) return usage();
  std::string dir = argv[next];
  std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + "config.toml";

  auto [settings, err] = config::Read(path);
  if (err) {
    std::fprintf(stderr, "%s: %s\n", kName, err.text().c_str());
    return 1;
  }
  if (!dial) return 0;
  boost::asio::io_context ioc;
  auto [endpoint, dialErr] = web::DialEndpoint(ioc, settings.Port);
  if (dialErr) {
    std::fprintf(stderr, "%s: %s: %s\n", kName, path.c_str(), dialErr.text().c_str());
    return 1;
  }
  std::printf("%s %u\n", endpoint.address().to_string().c_str(), unsigned{endpoint.port()});
  return 0;
}
