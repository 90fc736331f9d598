/*
 * Checks how many CPUs the web code may count on, from parsing quota text up to reading a live
 * thread's affinity. The fixture builds a fake file tree under a temporary root. Each table case
 * writes its cgroup files there, hands over the process's cgroup path and mount list as plain
 * strings, and combines the quota found with a given affinity. Limits are whole CPUs, with 0
 * standing for no known limit until the combining step. The last test asks the real scheduler, so
 * its numbers depend on the machine.
 */
#include "web/cpus.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// In a mount line the fourth field is the cgroup the mount shows as its root and the fifth is
// where it is mounted. Here "/" appears at /sys/fs/cgroup, so cgroup /w has its files in
// /sys/fs/cgroup/w.
constexpr char kV2Mount[] = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr char kV1CpuMount[] =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// A hybrid system: v1 holds the cpu controller, the v2 tree has no cpu.max.
constexpr char kHybridMounts[] =
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct File {
  // Must have no leading slash: joining an absolute path onto root_ would replace the root and
  // write to the real file system.
  std::string path;  // under the fake root
  std::string text;
};

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside the buffer it is given, so the name has to be a writable
    // string, and it holds the real directory name only after the call.
    std::string name = (fs::temp_directory_path() / "wrenfold-cgroup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh tree holding only `files`.
  const fs::path& tree(const std::vector<File>& files) {
    std::error_code ec;
    fs::remove_all(root_ / "sys", ec);
    for (const File& f : files) {
      fs::path p = root_ / f.path;
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the code under test reads it.
      std::ofstream(p) << f.text;
    }
    return root_;
  }

  fs::path root_;
};

// The lowest quota on the way from the process's own cgroup up to the mount wins, then the
// affinity caps it. For /a/b/c the files say max, 400000/100000 = 4 and 300000/100000 = 3, so the
// quota is 3, and min(8, 3) gives 3. The v1 parent case works the same way with a different
// period: 250000/50000 = 5.
TEST_F(CgroupTree, QuotaOfOwnCgroupAndItsParentsLimitsAffinity) {
  struct Case {
    const char* what;
    const char* procSelfCgroup;
    const char* mountinfo;
    // Some cases plant a decoy that a wrong lookup would find. For /jailbird/w, cutting off the
    // mount root "/jail" as bare text would leave "bird/w", and the file placed there holds a
    // quota of 1 instead of the wanted 8.
    std::vector<File> files;
    // 0 means the affinity could not be read, in which case the quota decides alone.
    size_t affinity;
    size_t want;
  } cases[] = {
      {"v2 quota rounds up", "0::/app.slice/w.service\n", kV2Mount,
       {{"sys/fs/cgroup/app.slice/w.service/cpu.max", "150000 100000\n"}}, 8, 2},
      {"v2 quota under one CPU", "0::/w\n", kV2Mount, {{"sys/fs/cgroup/w/cpu.max", "20000 100000\n"}}, 8, 1},
      {"v2 max is none", "0::/w\n", kV2Mount, {{"sys/fs/cgroup/w/cpu.max", "max 100000\n"}}, 8, 8},
      {"v2 parent lower than child", "0::/a/b/c\n", kV2Mount,
       {{"sys/fs/cgroup/a/b/c/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       8, 3},
      {"v1 quota", "5:memory:/x\n4:cpu,cpuacct:/user/job\n", kV1CpuMount,
       {{"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_period_us", "100000\n"}},
       8, 1},
      {"v1 quota -1 is none", "4:cpu,cpuacct:/job\n", kV1CpuMount,
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8, 8},
      {"v1 parent lower than child", "4:cpu,cpuacct:/a/b\n", kV1CpuMount,
       {{"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "50000\n"}},
       8, 5},
      {"affinity lower than quota", "0::/w\n", kV2Mount, {{"sys/fs/cgroup/w/cpu.max", "400000 100000\n"}}, 2, 2},
      {"hybrid: the v1 cpu hierarchy counts", "1:cpu:/j\n0::/j\n", kHybridMounts,
       {{"sys/fs/cgroup/cpu/j/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/j/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/j/cpu.stat", "usage_usec 0\n"}},
       8, 2},
      {"container: the mount shows its own cgroup as root", "0::/docker/abc\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 8, 1},
      {"a mount that does not hold the path: its mount point stands in", "0::/\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 8, 1},
      {"v2: another cgroup mounted elsewhere is not this one", "0::/app/w\n",
       "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
       "31 23 0:26 /jail /srv/jail/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/app/w/cpu.max", "max 100000\n"}, {"srv/jail/cgroup/cpu.max", "100000 100000\n"}},
       8, 8},
      {"v2: a cgroup whose name only begins like the mount's is not under it", "0::/jailbird/w\n",
       "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
       "31 23 0:26 /jail /srv/jail/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/jailbird/w/cpu.max", "max 100000\n"},
        {"srv/jail/cgroup/bird/w/cpu.max", "100000 100000\n"},
        {"srv/jail/cgroup/cpu.max", "100000 100000\n"}},
       8, 8},
      {"v1: another cgroup mounted elsewhere is not this one", "4:cpu,cpuacct:/job\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "34 32 0:30 /jail /srv/jail/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"srv/jail/cpu/cpu.cfs_quota_us", "100000\n"},
        {"srv/jail/cpu/cpu.cfs_period_us", "100000\n"}},
       8, 8},
      {"no cgroup mount listed: the usual place", "0::/w\n", "",
       {{"sys/fs/cgroup/w/cpu.max", "200000 100000\n"}}, 8, 2},
      {"the path may not climb out of the mount", "0::/../../etc\n", kV2Mount,
       {{"sys/fs/cgroup/cpu.max", "max 100000\n"}, {"etc/cpu.max", "100000 100000\n"}}, 8, 8},
      {"missing files are no quota", "0::/gone\n", kV2Mount, {}, 8, 8},
      {"unreadable text is no quota", "0::/w\n", kV2Mount, {{"sys/fs/cgroup/w/cpu.max", "lots\n"}}, 8, 8},
      {"no cgroup known to the process", "", kV2Mount, {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 8, 8},
      {"affinity unknown: the quota alone", "0::/w\n", kV2Mount, {{"sys/fs/cgroup/w/cpu.max", "300000 100000\n"}}, 0, 3},
  };
  for (const Case& c : cases) {
    const fs::path& root = tree(c.files);
    // The mount points are absolute, so the fake root is passed along to be put in front of them.
    size_t quota = web::CgroupQuotaCpus(c.procSelfCgroup, c.mountinfo, root);
    EXPECT_EQ(web::CombineCpuLimits(c.affinity, quota), c.want) << c.what;
  }
}

// A fraction of a CPU rounds up, so 100001/100000 gives 2 and a small quota still gives 1. Text
// that is malformed, negative, zero or has a zero period gives 0, meaning no limit. A lone
// "200000" gives 2, which fits a period of 100000 when none is written.
TEST(CpuQuotaText, ParsesBothVersionsAndRejectsTheRest) {
  struct Case {
    const char* cpuMax;
    size_t want;
  } v2[] = {{"max 100000", 0}, {"max", 0},         {"150000 100000\n", 2}, {"100000 100000", 1},
            {"100001 100000", 2}, {"200000", 2},   {"0 100000", 0},        {"-5 100000", 0},
            {"1 0", 0},        {"", 0},            {"12x 100000", 0},      {"1 2 3", 0}};
  for (const Case& c : v2) EXPECT_EQ(web::CpusFromCpuMax(c.cpuMax), c.want) << c.cpuMax;

  struct CfsCase {
    const char* quota;
    const char* period;
    // The last case uses the largest signed 64-bit quota with a period of 1. It has to come
    // through unchanged, so narrowing the result anywhere would show.
    size_t want;
  } v1[] = {{"-1", "100000", 0}, {"300000\n", "100000\n", 3}, {"50000", "100000", 1},
            {"100000", "0", 0},  {"", "100000", 0},           {"9223372036854775807", "1", 9223372036854775807u}};
  for (const CfsCase& c : v1) EXPECT_EQ(web::CpusFromCfs(c.quota, c.period), c.want) << c.quota << "/" << c.period;

  // With neither limit known the answer is still 1, so a caller sizing something by it does not
  // get zero.
  EXPECT_EQ(web::CombineCpuLimits(0, 0), 1u);
}

TEST(UsableCpus, FollowsThisThreadsAffinityMask) {
  size_t all = web::UsableCpus();
  EXPECT_GE(all, 1u);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));

  // Pinned to one CPU, the same process counts one.
  size_t pinned = 0;
  // The pinning happens on a thread of its own, because a pid of 0 below means the calling thread.
  // The test's main thread keeps its full mask for whatever runs next.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed ASSERT here leaves only the lambda. pinned then stays 0 and the check after the
    // join fails too.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Starts from the CPUs this thread is allowed to use, since CPU 0 may not be among them in a
    // restricted environment.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned = web::UsableCpus();
  }).join();
  // Read only after join, so the write on the other thread is complete.
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
