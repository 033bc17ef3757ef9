// How many CPUs this process may run on: what sizes a pool of worker threads.
#pragma once

#include <cstddef>

namespace velkarin {

// The CPUs in the calling thread's affinity mask (as taskset or a container's cpuset leaves
// them), or std::thread::hardware_concurrency() where the mask cannot be read; at most the CPUs
// that a cgroup v2 CPU quota of the process's cgroup or of any cgroup above it allows, in whole
// CPUs, rounded up; at least 1.
std::size_t usable_cores() noexcept;

// A thread count that stands for usable_cores(), counted only where a test turns out to want more
// than one thread (a file read in pieces, a sweep big enough for a team): a small test never
// pays for the count, a few system calls that cost more than the rest of a tiny test's own work.
inline constexpr std::size_t kUsableCores = static_cast<std::size_t>(-1);

// `threads` itself, or for kUsableCores, usable_cores(), counted once a process.
std::size_t resolve_threads(std::size_t threads) noexcept;

}  // namespace velkarin
