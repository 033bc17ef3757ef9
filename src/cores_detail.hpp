// The parts that usable_cores() is made of, for its tests: the affinity mask's count, the
// reading of cgroup v2 files and quotas, and how a mask and a quota combine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkarin::detail {

// The CPUs in the calling thread's affinity mask, read into a set as large as the kernel's, so
// that machines of more than 1024 CPUs count in full; 0 where the mask cannot be read.
std::size_t affinity_cores() noexcept;

// The whole CPUs that the text of a cgroup v2 cpu.max file allows, "QUOTA PERIOD" in
// microseconds: ceil(QUOTA / PERIOD), at least 1. None for "max PERIOD" (no quota) and for text
// of any other form.
std::optional<std::size_t> cpu_max_cores(std::string_view text);

// The cgroup v2 path in the text of /proc/self/cgroup: that of its "0::" line. None where there
// is no such line, or its path is not absolute or leaves the hierarchy (a ".." part, as a
// process outside the cgroup namespace's root sees its own).
std::optional<std::string> cgroup_v2_path(std::string_view text);

// The fewest CPUs that the cpu.max files of the cgroup at `path` (absolute, from cgroup_v2_path)
// in the hierarchy mounted at `root`, and of every cgroup above it up to the root, allow. None
// where none of them sets a quota; a file that is missing or cannot be read sets none.
std::optional<std::size_t> cgroup_cores(const std::string& root, std::string_view path);

// The CPUs that `mask` CPUs (the affinity mask's, or hardware_concurrency()'s where the mask
// cannot be read; 0 where neither is known) and a quota of `quota` whole CPUs (none: no quota)
// leave: the fewer of the two, the quota alone where `mask` is 0; at least 1.
std::size_t cores_within(std::size_t mask, std::optional<std::size_t> quota) noexcept;

}  // namespace velkarin::detail
