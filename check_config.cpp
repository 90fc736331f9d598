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
// hold a string. `port` goes through the server's own address code too:
// what the server would refuse before binding (the form, the port, a
// service name, an address family it doesn't bind) fails here; a host
// name is left to resolve at start.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "web/listen.h"

namespace {

constexpr const char* kName = "wrenfold-check-config";

// Writes one line; false when it can't be written.
bool say(std::FILE* stream, const std::string& line) {
  return std::fputs((line + "\n").c_str(), stream) >= 0 && std::fflush(stream) == 0;
}

// The value as the file would hold it, so that a stray space or a line
// break shows and the message stays one line.
std::string asWritten(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\u%04X", c);  // always fits
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

int fail(const std::string& why) {
  (void)say(stderr, std::string(kName) + ": " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool dial = false;
  int next = 1;
  if (next < argc && std::string_view(argv[next]) == "--dial") {
    dial = true;
    ++next;
  }
  if (argc - next != 1) {
    (void)say(stderr, std::string("usage: ") + kName + " [--dial] DIRECTORY");
    return 2;
  }
  std::string dir = argv[next];
  std::string path = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + "config.toml";

  auto [settings, err] = config::Read(path);
  if (err) return fail(err.text());
  // The server would exit on it at once, and under the unit's or the
  // container's restarts never say why in one line.
  if (base::Error addressErr = web::CheckAddress(settings.Port)) {
    return fail(path + ": port " + asWritten(settings.Port) + ": " + addressErr.text());
  }
  if (!dial) return 0;
  boost::asio::io_context ioc;
  auto [endpoint, dialErr] = web::DialEndpoint(ioc, settings.Port);
  if (dialErr) return fail(path + ": " + dialErr.text());
  // A health check that can't read the address must not pass.
  if (!say(stdout, endpoint.address().to_string() + " " + std::to_string(endpoint.port()))) {
    return fail("writing the address: " + std::generic_category().message(errno));
  }
  return 0;
}
