// How many CPUs this process may really use, for sizing thread pools.
// std::thread::hardware_concurrency() counts the machine's cores; under
// `taskset`, in a container or in a unit with CPUQuota= the process gets
// far fewer, and a pool sized by the machine then time-shares one core
// among many threads.
//
//   size_t threads = web::UsableCpus();
//
// The limit is the smaller of the affinity mask and the CPU quota of the
// process's own cgroup and of every cgroup above it (cgroup v2 `cpu.max`,
// or v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`), rounded up, at least
// 1. Files that are missing or unreadable mean no quota.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace web {

// The CPUs this process may use now: at least 1.
size_t UsableCpus();

// The CPUs in this process's affinity mask; 0 when it cannot be read.
size_t AffinityCpus();

// The quota the cgroups allow, in CPUs rounded up; 0 for none.
// `procSelfCgroup` and `mountinfo` are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; `root` is prepended to every mount point (the
// real system passes "/", a test a directory holding a fake tree). When
// the mount table names no cgroup file system, the usual places under
// /sys/fs/cgroup are tried. A mount that shows some other part of the
// tree is passed over; its mount point stands for the process's cgroup
// only when no mount of that hierarchy holds the process's path (a
// container's view of its own cgroup, seen from outside its namespace).
size_t CgroupQuotaCpus(std::string_view procSelfCgroup, std::string_view mountinfo,
                       const std::filesystem::path& root);

// CPUs allowed by one cgroup's quota files, rounded up; 0 for none or
// for text that does not parse. v2: "max 100000" or "150000 100000".
size_t CpusFromCpuMax(std::string_view cpuMax);
// v1: quota -1 is none.
size_t CpusFromCfs(std::string_view quotaUs, std::string_view periodUs);

// The smaller of the two limits, where 0 means unknown or none; at least 1.
size_t CombineCpuLimits(size_t affinity, size_t quota);

}  // namespace web
