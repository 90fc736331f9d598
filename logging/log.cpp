/*
 * FormatLine builds the complete line in memory, and Log passes it to the descriptor itself, with
 * no stdio buffer in between.
 */
#include "logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace logging {

std::string FormatLine(std::string_view message, long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  // With a four-digit year the stamp takes 20 of the 32 bytes, trailing space included.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::string line = FormatLine(message, static_cast<long long>(std::time(nullptr)));
  // One write per line; loop only for the rare short write.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      // An interrupted write is retried from the same position; another error drops the rest.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace logging
