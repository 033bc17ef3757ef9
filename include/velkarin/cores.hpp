// How many CPUs this process may run on: what sizes a pool of worker threads.
#pragma once

#include <cstddef>

namespace velkarin {

// The CPUs in the calling thread's affinity mask (as taskset or a container's cpuset leaves
// them), or std::thread::hardware_concurrency() where the mask cannot be read; at most the CPUs
// that a cgroup v2 CPU quota of the process's cgroup or of any cgroup above it allows, in whole
// CPUs, rounded up; at least 1.
std::size_t usable_cores() noexcept;

}  // namespace velkarin
