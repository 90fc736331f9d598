#include "web/cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace web {
namespace {

namespace fs = std::filesystem;

// A file's text, at most `limit` bytes; empty when it cannot be read.
// Plain read(2): cgroup and proc files report a size of 0 or 4096.
std::string readFile(const fs::path& path, size_t limit) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 4096> buf{};
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::string_view w : split(line, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

bool parseInt(std::string_view s, int64_t* out) {
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return err == std::errc() && end == s.data() + s.size();
}

size_t ceilDiv(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<ptrdiff_t>(i) + 1,
                    s.begin() + static_cast<ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Mount {
  bool v2 = false;        // cgroup2, else a v1 hierarchy holding the cpu controller
  std::string root;       // the cgroup the mount shows at its mount point
  std::string mountPoint;
};

std::vector<Mount> cgroupMounts(std::string_view mountinfo, bool* anyCgroup) {
  std::vector<Mount> mounts;
  *anyCgroup = false;
  for (std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> f = words(line);
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    std::string_view type = dash[1];
    bool v2 = type == "cgroup2";
    if (!v2 && type != "cgroup") continue;
    *anyCgroup = true;
    if (!v2 && !contains(split(dash[3], ','), "cpu")) continue;
    mounts.push_back({v2, unescapeOctal(f[3]), unescapeOctal(f[4])});
  }
  return mounts;
}

// The CPUs allowed by the cgroup at `dir` and each one above it up to
// `top`, whichever is least; 0 for none.
size_t leastQuota(fs::path dir, const fs::path& top, bool v2) {
  constexpr size_t kLimit = 4096;
  size_t least = 0;
  for (;;) {
    size_t cpus = v2 ? CpusFromCpuMax(readFile(dir / "cpu.max", kLimit))
                     : CpusFromCfs(readFile(dir / "cpu.cfs_quota_us", kLimit),
                                   readFile(dir / "cpu.cfs_period_us", kLimit));
    if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) return least;
    dir = dir.parent_path();
  }
}

// Whether a mount that shows the cgroup `mountRoot` holds the cgroup `path`.
bool holds(std::string_view mountRoot, std::string_view path) {
  return mountRoot == "/" ||
         (path.substr(0, mountRoot.size()) == mountRoot &&
          (path.size() == mountRoot.size() || path[mountRoot.size()] == '/'));
}

// Where the cgroup `path` lies under a mount that shows `mountRoot`:
// the mount point itself when the path is not beneath it (another
// namespace's view), or when it tries to climb out.
fs::path cgroupDir(const fs::path& mountDir, std::string_view mountRoot, std::string_view path) {
  std::string_view rest;
  if (holds(mountRoot, path)) rest = mountRoot == "/" ? path : path.substr(mountRoot.size());
  fs::path relative = fs::path(rest).relative_path().lexically_normal();
  for (const fs::path& part : relative) {
    if (part == "..") return mountDir;
  }
  if (relative.empty() || relative == ".") return mountDir;
  return (mountDir / relative).lexically_normal();
}

}  // namespace

size_t CpusFromCpuMax(std::string_view cpuMax) {
  std::vector<std::string_view> w = words(trim(cpuMax));
  if (w.empty() || w.size() > 2 || w[0] == "max") return 0;
  int64_t quota = 0;
  int64_t period = 100000;  // the kernel's default, when only the quota is shown
  if (!parseInt(w[0], &quota) || (w.size() == 2 && !parseInt(w[1], &period))) return 0;
  return ceilDiv(quota, period);
}

size_t CpusFromCfs(std::string_view quotaUs, std::string_view periodUs) {
  int64_t quota = 0;
  int64_t period = 0;
  if (!parseInt(trim(quotaUs), &quota) || !parseInt(trim(periodUs), &period)) return 0;
  return ceilDiv(quota, period);  // -1 and 0 fall out as none
}

size_t CgroupQuotaCpus(std::string_view procSelfCgroup, std::string_view mountinfo,
                       const fs::path& root) {
  // hierarchy-id:controllers:path; "0::/path" is the v2 one.
  std::string v1Path;
  std::string v2Path;
  bool haveV1 = false;
  bool haveV2 = false;
  for (std::string_view line : split(procSelfCgroup, '\n')) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = trim(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      v2Path = std::string(path);
      haveV2 = true;
    } else if (contains(split(controllers, ','), "cpu")) {
      v1Path = std::string(path);
      haveV1 = true;
    }
  }

  bool anyCgroup = false;
  std::vector<Mount> mounts = cgroupMounts(mountinfo, &anyCgroup);
  if (!anyCgroup) {
    mounts = {{true, "/", "/sys/fs/cgroup"},
              {true, "/", "/sys/fs/cgroup/unified"},
              {false, "/", "/sys/fs/cgroup/cpu"},
              {false, "/", "/sys/fs/cgroup/cpu,cpuacct"}};
  }

  // The mount point stands in for the process's cgroup only where no
  // mount of that hierarchy holds its path (a namespace's view from
  // outside). Otherwise a mount elsewhere shows some other cgroup, and its
  // quota is not this process's.
  bool v2Held = false;
  bool v1Held = false;
  for (const Mount& m : mounts) {
    if (holds(m.root, m.v2 ? v2Path : v1Path)) (m.v2 ? v2Held : v1Held) = true;
  }

  // Every quota that applies limits; on a hybrid system the v2 tree holds
  // no cpu.max and only the v1 one counts.
  size_t least = 0;
  for (const Mount& m : mounts) {
    if (m.v2 ? !haveV2 : !haveV1) continue;
    if ((m.v2 ? v2Held : v1Held) && !holds(m.root, m.v2 ? v2Path : v1Path)) continue;
    fs::path top = (root / fs::path(m.mountPoint).relative_path()).lexically_normal();
    if (!top.has_filename()) top = top.parent_path();  // "a/b/" would never equal "a/b"
    fs::path dir = cgroupDir(top, m.root, m.v2 ? v2Path : v1Path);
    size_t cpus = leastQuota(dir, top, m.v2);
    if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
  }
  return least;
}

size_t AffinityCpus() {
  // The kernel refuses a mask smaller than its own CPU count: grow until
  // it fits, within reason.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      size_t count = static_cast<size_t>(CPU_COUNT_S(size, set));
      CPU_FREE(set);
      return count;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

size_t CombineCpuLimits(size_t affinity, size_t quota) {
  size_t cpus = affinity;
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return std::max<size_t>(cpus, 1);
}

size_t UsableCpus() {
  constexpr size_t kProcLimit = 4 << 20;  // mountinfo grows with the mounts
  size_t affinity = AffinityCpus();
  if (affinity == 0) affinity = std::thread::hardware_concurrency();
  return CombineCpuLimits(affinity, CgroupQuotaCpus(readFile("/proc/self/cgroup", kProcLimit),
                                                    readFile("/proc/self/mountinfo", kProcLimit),
                                                    "/"));
}

}  // namespace web
