#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace base {
namespace {

// strerror's buffer is shared between threads; the category's text is not.
Error failure(const char* step, const std::string& path, int err) {
  return Error(std::string(step) + " " + path + ": " + std::generic_category().message(err));
}

Result<std::string> readOpen(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before
  // the check below could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, failure("open", path, errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, failure("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, Error(path + ": not a regular file")};

  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, failure("read", path, errno)};
    }
    if (n == 0) return {std::move(content), {}};
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  try {
    return readOpen(path);
  } catch (const std::exception& e) {  // only allocation can throw
    return {{}, Error(path + ": " + e.what())};
  }
}

}  // namespace base
