#include "velkarin/cores.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "cores_detail.hpp"

namespace velkarin {
namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The text of the small file at `path`; none where it cannot be opened or read. Read through a
// buffer on the stack, not a stream's on the heap: the cores are counted before a test is read,
// and a heap grown here would stay larger for the test.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
  }
}

// A whole number in decimal digits alone, that fits in 64 bits.
std::optional<std::uint64_t> parse_whole(std::string_view digits) {
  std::uint64_t value = 0;
  const char* const end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

namespace detail {

std::size_t affinity_cores() noexcept {
  // The kernel refuses a set smaller than its own mask with EINVAL: double the set until it fits,
  // up to 2^22 CPUs, far past any machine's.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::size_t> cpu_max_cores(std::string_view text) {
  // Two fields, separated and ended by blanks: the kernel writes "QUOTA PERIOD\n".
  std::string_view fields[2];
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j])) ++j;
    if (count == 2) return std::nullopt;
    fields[count++] = text.substr(i, j - i);
    i = j;
  }
  if (count != 2) return std::nullopt;
  const std::optional<std::uint64_t> period = parse_whole(fields[1]);
  if (!period || *period == 0) return std::nullopt;
  if (fields[0] == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = parse_whole(fields[0]);
  if (!quota) return std::nullopt;
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cpus, 1));
}

std::optional<std::string> cgroup_v2_path(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with("0::")) continue;
    line.remove_prefix(3);
    if (!line.starts_with('/')) return std::nullopt;
    // Every part of the path, between slashes, must go down the hierarchy.
    for (std::size_t i = 0; i <= line.size();) {
      const std::size_t slash = std::min(line.find('/', i), line.size());
      if (line.substr(i, slash - i) == "..") return std::nullopt;
      i = slash + 1;
    }
    return std::string(line);
  }
  return std::nullopt;
}

namespace {

// The smallest that `limit` gives for the cgroup at `path` and every cgroup above it, up to the
// root; `limit` is handed the cgroup's directory and gives none where it sets no limit.
template <class Limit>
std::optional<std::size_t> smallest_on_the_way_up(const std::string& root, std::string_view path,
                                                  Limit limit) {
  std::optional<std::size_t> fewest;
  // From the cgroup itself up to the root, "" standing for the root.
  for (;;) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (const std::optional<std::size_t> value = limit(root + std::string(path))) {
      fewest = std::min(fewest.value_or(*value), *value);
    }
    if (path.empty()) return fewest;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
}

}  // namespace

std::optional<std::size_t> cgroup_cores(const std::string& root, std::string_view path) {
  return smallest_on_the_way_up(root, path, [](const std::string& dir) {
    const auto text = read_small_file(dir + "/cpu.max");
    return text ? cpu_max_cores(*text) : std::nullopt;
  });
}

std::size_t cores_within(std::size_t mask, std::optional<std::size_t> quota) noexcept {
  std::size_t cores = mask;
  if (quota) cores = cores == 0 ? *quota : std::min(cores, *quota);
  return std::max<std::size_t>(cores, 1);
}

}  // namespace detail

std::size_t usable_cores() noexcept {
  std::size_t cores = detail::affinity_cores();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  std::optional<std::size_t> quota;
  try {
    if (const auto text = read_small_file("/proc/self/cgroup")) {
      if (const auto path = detail::cgroup_v2_path(*text)) {
        quota = detail::cgroup_cores(kCgroupRoot, *path);
      }
    }
  } catch (const std::bad_alloc&) {
    // Without room to read the quota, the mask alone decides.
  }
  return detail::cores_within(cores, quota);
}

std::size_t resolve_threads(std::size_t threads) noexcept {
  if (threads != kUsableCores) return threads;
  static const std::size_t cores = usable_cores();
  return cores;
}

}  // namespace velkarin
