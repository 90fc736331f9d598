#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/file.h"
#include "base/text.h"
#include "logging/log.h"

namespace config {
namespace {

constexpr std::string_view kLoadFallback =
    "No config file found, using defaults. Consider setting up a Site Name at the very least!";
constexpr std::string_view kSaveFailed = "An error occured while trying to save configuration data.";

// The file keys, in the order Save writes them.
struct Field {
  std::string_view key;
  std::string Config::*member;
};
constexpr Field kFields[] = {
    {"site_name", &Config::SiteName},
    {"port", &Config::Port},
    {"data_dir", &Config::DataDir},
    {"admin_user", &Config::AdminUser},
    {"admin_password_hash", &Config::AdminPasswordHash},
};

constexpr std::string_view kHashNotice =
    "# This admin_password_hash above is a hashed password, not your actual\n"
    "# written password. You can't change your admin password here.\n"
    "# If you've lost your password, delete admin_user and admin_hash\n"
    "# from this file and restart the app to create a new account.\n"
    "# Your uploaded content will stay intact.\n";

std::string errnoText(int err) { return std::generic_category().message(err); }

// ---- Load ---------------------------------------------------------------

// Where a field's value is written in the file: the exact key if present,
// otherwise the case-folded match written first in the file. toml++ keeps
// keys sorted, so "first" has to come from the recorded source positions.
struct Match {
  std::string_view key;  // as written in the file
  const toml::node* node = nullptr;
};

Match findField(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return {key, exact};
  const toml::key* best_key = nullptr;
  const toml::node* best = nullptr;
  for (auto&& [k, node] : table) {
    if (!base::EqualsIgnoringAsciiCase(k.str(), key)) continue;
    if (best_key == nullptr || k.source().begin < best_key->source().begin) {
      best_key = &k;
      best = &node;
    }
  }
  if (best_key == nullptr) return {};
  return {best_key->str(), best};
}

// "path:line:column: what", the form editors and compilers use to point
// into a file.
base::Error errorAt(const std::string& path, const toml::source_region& where,
                    std::string_view what) {
  std::string text = path + ":" + std::to_string(where.begin.line) + ":" +
                     std::to_string(where.begin.column) + ": ";
  // One log line: toml++'s descriptions are single lines, but make sure.
  for (char c : what) text.push_back(c == '\n' ? ' ' : c);
  return base::Error(std::move(text));
}

// True when the decoder stopped inside a string at the end of its line or
// of the file: the string runs on because its closing quote is missing,
// which the decoder words as a control character (the line feed) or the
// end of the file, at a column past the line's last character.
bool unterminatedString(std::string_view text, const toml::source_position& where,
                        std::string_view what) {
  if (what.find("while parsing") == std::string_view::npos ||
      what.find("string") == std::string_view::npos) {
    return false;
  }
  if (what.find("end-of-file") != std::string_view::npos) return true;
  size_t start = 0;
  for (toml::source_index line = 1; line < where.line; ++line) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  std::string_view rest = text.substr(start);
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  // toml++ counts columns in characters: UTF-8 continuation bytes are no
  // column of their own.
  toml::source_index columns = 0;
  for (char c : rest) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
  }
  return where.column > columns;
}

// Fills `out` from the document; fails, saying where and why, if the file
// can't be used at all.
base::Error decode(const std::string& path, Config& out) {
  std::string text;
  try {
    auto [read, err] = base::ReadFile(path);
    if (err) return err;
    text = std::move(read);
    toml::table table = toml::parse(text, std::string_view(path));
    for (const Field& field : kFields) {
      Match match = findField(table, field.key);
      if (match.node == nullptr) continue;
      const toml::value<std::string>* value = match.node->as_string();
      if (value == nullptr) {
        return errorAt(path, match.node->source(),
                       "the value of " + std::string(match.key) + " is not a string");
      }
      out.*field.member = value->get();
    }
    return {};
  } catch (const toml::parse_error& e) {
    std::string what(e.description());
    if (unterminatedString(text, e.source().begin, what)) what += "; is a closing quote missing?";
    return errorAt(path, e.source(), what);
  } catch (const std::exception& e) {
    return base::Error(path + ": " + e.what());  // out of memory
  }
}

// A missing file holds no one's settings; anything else at the path does,
// even when it can't be read.
bool isMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Settings files that existed but could not be decoded when loaded. The
// running process holds only the defaults, so saving would overwrite the
// owner's settings (and account) with them; Save refuses these paths for
// the rest of the process's life. Guarded by saveMutex.
std::mutex saveMutex;
std::set<std::string> keptAsFound;

// ---- Save ---------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// The TOML reader rejects all of these, so writing one would make the next
// Load fall back to the defaults.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the 2nd byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t j = 2; j < len; ++j) {
      unsigned char cj = static_cast<unsigned char>(s[i + j]);
      if (cj < 0x80 || cj > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

void appendBasicString(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\t': out.push_back('\t'); break;  // the one control char TOML allows raw
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);  // UTF-8 continuation bytes pass through untouched
        }
    }
  }
  out.push_back('"');
}

// Fields Save writes: the admin pair only once an account exists.
size_t writtenFieldCount(const Config& c) { return c.AdminUser.empty() ? 3 : 5; }

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet: any distinct value will do, O_EXCL catches collisions.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    bits = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
           (static_cast<uint64_t>(::getpid()) << 20);
  }
  bits ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix.push_back(kAlphabet[bits % 62]);
    bits /= 62;
  }
  return suffix;
}

// Owns the temporary file until it has been renamed into place; on any
// early return it is closed and removed.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Creates "<path>.tmp-XXXXXX", mode 0600 less the umask: a new
  // settings file will hold the password hash. On failure `*err` is the
  // errno, or 0 when no unused name was found.
  base::Error Create(const std::string& path, int* err) {
    *err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = path + ".tmp-" + randomSuffix();
      int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) {
        *err = errno;
        return base::Error("creating temporary file " + name + ": " + errnoText(errno));
      }
    }
    return base::Error("creating temporary file for " + path + ": no unused name found");
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Closes the descriptor, reporting what close says: on NFS and the like
  // a deferred write error may only surface here.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

  // After a successful rename there is nothing left to clean up.
  void Release() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(errnoText(errno));
    }
    if (n == 0) return base::Error("write made no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error pwriteAll(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(errnoText(errno));
    }
    if (n == 0) return base::Error("write made no progress");
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// What stands first in the file while an in-place write is under way:
// no TOML document can begin with '=', so a file left half written by a
// crash is one Load can't decode, and therefore keeps, rather than a mix
// of old and new lines that might decode (an account without its hash, or
// no account and setup open again).
constexpr std::string_view kUnfinished = "=";

// Writes `content` over the regular file at `path` itself, for where no
// temporary file can take its place: a file bind-mounted on its own
// (rename gives EBUSY or EXDEV), or a writable file in a directory this
// process can't write. Never truncated first: an empty file would load as
// the defaults. The mode and owner stay as they are.
base::Error writeInPlace(const std::string& path, std::string_view content) {
  // Put back on a failed write, as far as it goes.
  auto [old, readErr] = base::ReadFile(path);
  if (readErr) return readErr;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Error("opening " + path + " for writing: " + errnoText(errno));
  // The room for the new text, where the file system can promise it, so
  // a full disk fails here with nothing changed. Only a "no room" counts:
  // where fallocate isn't offered at all, the writes go ahead unpromised.
  if (content.size() > old.size() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    int err = errno;
    ::close(fd);
    return base::Error("making room in " + path + ": " + errnoText(err));
  }

  // The rest first, behind the unfinished mark, then the first byte: each
  // step flushed before the next, so the disk never holds the first byte
  // of the new text before all the rest of it.
  std::string step = "writing";
  base::Error err;
  auto flushed = [&] {
    if (!err && ::fsync(fd) != 0) {
      step = "flushing";
      err = base::Error(errnoText(errno));
    }
  };
  err = pwriteAll(fd, kUnfinished, 0);
  flushed();
  if (!err) err = pwriteAll(fd, content.substr(1), 1);
  if (!err && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    step = "truncating";
    err = base::Error(errnoText(errno));
  }
  flushed();
  if (!err) err = pwriteAll(fd, content.substr(0, 1), 0);
  flushed();
  if (err) {
    if (pwriteAll(fd, old, 0).ok()) {
      (void)!::ftruncate(fd, static_cast<off_t>(old.size()));
      ::fsync(fd);
    }
    ::close(fd);
    return base::Error(step + " " + path + " in place: " + err.text());
  }
  if (::close(fd) != 0) return base::Error("closing " + path + ": " + errnoText(errno));
  return {};
}

// A save killed between creating its temporary file and renaming it
// (SIGKILL, power loss) leaves the file behind, and every such crash would
// add one more. Saves run one at a time (saveMutex), so any "<path>.tmp-*"
// seen here belongs to no save in progress and can go.
void removeStaleTempFiles(const std::string& path) {
  size_t slash = path.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  const std::string dir = directoryOf(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): own stream
    std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
      ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

// The file that `path` names once symbolic links are followed: the owner
// may keep config.toml elsewhere and link to it, and replacing the link
// with a regular file would leave the real one stale. A relative link is
// relative to the link's own directory. The last name may not exist yet.
base::Result<std::string> linkTarget(std::string path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {std::move(path), {}};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return {{}, base::Error("reading link " + path + ": " + errnoText(errno))};
    if (static_cast<size_t>(n) == sizeof buf) {
      return {{}, base::Error("reading link " + path + ": " + errnoText(ENAMETOOLONG))};
    }
    std::string target(buf, static_cast<size_t>(n));
    if (target.front() != '/') target.insert(0, directoryOf(path).append("/"));
    path = std::move(target);
  }
  return {{}, base::Error(path + ": " + errnoText(ELOOP))};
}

base::Error replaceFile(const std::string& path, const Config& configData) {
  for (size_t i = 0; i < writtenFieldCount(configData); ++i) {
    if (!isValidUtf8(configData.*kFields[i].member)) {
      return base::Error(std::string(kFields[i].key) + " is not valid UTF-8");
    }
  }
  const std::string content = FileText(configData);

  std::lock_guard lock(saveMutex);
  if (keptAsFound.count(path) != 0) {
    return base::Error(path + " could not be decoded when it was loaded; it is left as it is");
  }
  auto [target, linkErr] = linkTarget(path);
  if (linkErr) return linkErr;

  // Keep the mode of the file being replaced: the owner chose it. And a
  // file the owner made read-only stays as it is: rename would replace it
  // all the same, since only the directory's permissions count for that.
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  const bool regular = exists && S_ISREG(existing.st_mode);
  if (regular) {
    int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Error("opening " + target + " for writing: " + errnoText(errno));
    ::close(fd);
  }

  removeStaleTempFiles(target);
  TempFile temp;
  int createErr = 0;
  if (base::Error err = temp.Create(target, &createErr)) {
    // A writable file in a directory this process may not write (a file
    // bind-mounted into a read-only tree): the file itself can still
    // take the new text.
    if (regular && (createErr == EACCES || createErr == EPERM || createErr == EROFS))
      return writeInPlace(target, content);
    return err;
  }
  // Before writing, so the content is never visible under wider
  // permissions.
  if (exists && ::fchmod(temp.fd(), existing.st_mode & 07777) != 0) {
    return base::Error("setting permissions on " + temp.name() + ": " + errnoText(errno));
  }

  if (base::Error err = writeAll(temp.fd(), content)) {
    return base::Error("writing " + temp.name() + ": " + err.text());
  }
  if (::fsync(temp.fd()) != 0) {
    return base::Error("flushing " + temp.name() + ": " + errnoText(errno));
  }
  if (!temp.Close()) return base::Error("closing " + temp.name() + ": " + errnoText(errno));
  if (::rename(temp.name().c_str(), target.c_str()) != 0) {
    // The path is a mount point (a file bind-mounted on its own, as
    // containers do) or on another file system: nothing can be renamed
    // over it, but it can be written.
    if (regular && (errno == EBUSY || errno == EXDEV)) return writeInPlace(target, content);
    return base::Error("renaming " + temp.name() + " to " + target + ": " + errnoText(errno));
  }
  temp.Release();

  // Make the rename itself durable. The new file is already in place, so
  // a failure here is not worth reporting.
  int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

bool Storable(std::string_view value) { return isValidUtf8(value); }

base::Result<Config> Read(const std::string& path) {
  if (isMissing(path)) return {};
  Config loaded;
  base::Error err = decode(path, loaded);
  if (err) return {Config{}, std::move(err)};
  return {std::move(loaded), {}};
}

Config Load(const std::string& path) {
  if (isMissing(path)) {
    logging::Log(kLoadFallback);
    return Config{};
  }
  auto [loaded, err] = Read(path);
  if (err.ok()) return loaded;
  // All or nothing: values read before the failure are discarded.
  logging::Log(kLoadFallback);
  logging::Log(err.text());
  try {
    std::lock_guard lock(saveMutex);
    keptAsFound.insert(path);
  } catch (const std::exception&) {
    // Out of memory at start-up: the server won't get far either way.
  }
  return Config{};
}

std::string FileText(const Config& configData) {
  std::string out;
  for (size_t i = 0; i < writtenFieldCount(configData); ++i) {
    out += kFields[i].key;
    out += " = ";
    appendBasicString(out, configData.*kFields[i].member);
    out.push_back('\n');
  }
  if (!configData.AdminUser.empty()) out += kHashNotice;
  return out;
}

base::Error Save(const std::string& path, const Config& configData) {
  base::Error err;
  try {
    err = replaceFile(path, configData);
  } catch (const std::exception& e) {
    err = base::Error(std::string("saving configuration: ") + e.what());
  }
  if (err) {
    logging::Log(kSaveFailed);
    logging::Log(err.text());
  }
  return err;
}

}  // namespace config
