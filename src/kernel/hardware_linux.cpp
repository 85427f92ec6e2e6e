// Linux layer of the hardware probe: installed RAM from sysfs memory blocks (MemTotal is lower than
// the installed amount and would drop a machine a tier), physical cores from sysfs topology, the CPUs
// this process may use (affinity mask and control-group quota), and whether GL can only be Mesa's
// software rasterizer (no GPU device at all).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/hardware.h"

extern char** environ;

namespace sw {

namespace fs = std::filesystem;

static std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint64_t probe_installed_memory(const ProbeRoots& roots) {
  std::error_code ec;
  const fs::path mem = roots.sysfs / "devices/system/memory";
  if (auto bs = read_small_file(mem / "block_size_bytes")) {
    std::uint64_t block = std::strtoull(bs->c_str(), nullptr, 16);
    std::uint64_t blocks = 0;
    for (auto it = fs::directory_iterator(mem, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
      auto state = read_small_file(it->path() / "online");
      if (!state || state->empty() || (*state)[0] == '1') ++blocks;
    }
    if (block && blocks) return block * blocks;
  }
  if (auto info = read_small_file(roots.proc / "meminfo")) {
    std::istringstream ss(*info);
    std::string key;
    std::uint64_t kb = 0;
    while (ss >> key >> kb) {
      if (key == "MemTotal:") return kb * 1024;
      ss.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  return 0;
}

// Runs `tool -n hw.perflevel0.physicalcpu`; its standard output when it exits with status 0.
static std::optional<std::string> run_sysctl(const std::string& tool) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {tool.c_str(), "-n", "hw.perflevel0.physicalcpu", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, tool.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> count_physical_cores(const fs::path& sysfs) {
  std::error_code ec;
  std::set<std::pair<std::string, std::string>> cores;
  const fs::path cpus = sysfs / "devices/system/cpu";
  for (auto it = fs::directory_iterator(cpus, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto online = read_small_file(it->path() / "online");
    if (online && !online->empty() && (*online)[0] == '0') continue;
    auto pkg = read_small_file(it->path() / "topology/physical_package_id");
    auto core = read_small_file(it->path() / "topology/core_id");
    if (!pkg || !core) continue;
    cores.emplace(*pkg, *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::uint64_t probe_performance_cores(const ProbeRoots& roots) {
  if (auto out = run_sysctl(roots.sysctl_tool)) {
    if (auto v = parse_core_count(*out)) return *v;
  }
  if (auto n = count_physical_cores(roots.sysfs)) return std::max<std::uint64_t>(*n, 1);
  return 4;
}

namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The whitespace-separated words of a small file.
std::vector<std::string> words_of(const fs::path& p) {
  std::vector<std::string> words;
  if (auto text = read_small_file(p)) {
    std::istringstream in(*text);
    for (std::string w; in >> w;) words.push_back(std::move(w));
  }
  return words;
}

// CPUs a quota of `quota` in every `period` allows: rounded up, so 1.5 CPUs' worth keeps two busy.
std::optional<std::uint64_t> cpus_of_quota(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// cgroup v2: "max 100000" (no quota) or "200000 100000".
std::optional<std::uint64_t> v2_limit(const fs::path& group) {
  auto w = words_of(group / "cpu.max");
  if (w.size() != 2 || w[0] == "max") return std::nullopt;
  return cpus_of_quota(parse_decimal(w[0]), parse_decimal(w[1]));
}

// cgroup v1: cpu.cfs_quota_us is -1 without a quota.
std::optional<std::uint64_t> v1_limit(const fs::path& group) {
  auto quota = words_of(group / "cpu.cfs_quota_us"), period = words_of(group / "cpu.cfs_period_us");
  if (quota.size() != 1 || period.size() != 1) return std::nullopt;
  return cpus_of_quota(parse_decimal(quota[0]), parse_decimal(period[0]));
}

// The tightest limit of the group at `path` under `base` and of every group above it, up to `base`
// itself. Groups that are not there are passed over: inside a container the process's own group is
// usually mounted as the root, whatever /proc/self/cgroup names.
std::optional<std::uint64_t> tightest_on_path(const fs::path& base, std::string_view path,
                                              std::optional<std::uint64_t> (*limit)(const fs::path&)) {
  std::optional<std::uint64_t> best;
  auto take = [&](const fs::path& group) {
    if (auto l = limit(group)) best = best ? std::min(*best, *l) : *l;
  };
  take(base);
  fs::path group = base;
  for (const auto& part : fs::path(std::string(path)).relative_path()) {
    if (part == "." || part == ".." || part.empty()) return best;  // never outside the mount
    group /= part;
    take(group);
  }
  return best;
}

}  // namespace

std::optional<std::uint64_t> cgroup_cpu_limit(const fs::path& root, std::string_view self_cgroup) {
  std::optional<std::uint64_t> best;
  auto take = [&](std::optional<std::uint64_t> l) {
    if (l) best = best ? std::min(*best, *l) : *l;
  };
  while (!self_cgroup.empty()) {
    auto nl = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, nl);
    self_cgroup.remove_prefix(nl == std::string_view::npos ? self_cgroup.size() : nl + 1);
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (id == "0" && controllers.empty()) {
      // The unified hierarchy: mounted at the root, or under "unified" beside v1 controllers.
      take(tightest_on_path(root, path, v2_limit));
      take(tightest_on_path(root / "unified", path, v2_limit));
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      auto comma = rest.find(',');
      cpu = cpu || rest.substr(0, comma) == "cpu";
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
    if (!cpu) continue;
    // A v1 hierarchy is mounted under its controllers' names ("cpu,cpuacct"), usually linked as "cpu".
    take(tightest_on_path(root / std::string(controllers), path, v1_limit));
    if (controllers != "cpu") take(tightest_on_path(root / "cpu", path, v1_limit));
  }
  return best;
}

std::optional<std::uint64_t> affinity_cpu_count() {
  // The mask may be larger than the default set on machines with more than 1,024 CPUs.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(count);
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t usable_cpu_count(const ProbeRoots& roots) {
  std::uint64_t n = affinity_cpu_count().value_or(std::max(1u, std::thread::hardware_concurrency()));
  if (auto groups = read_small_file(roots.proc / "self/cgroup"))
    if (auto limit = cgroup_cpu_limit(roots.cgroup, *groups)) n = std::min(n, *limit);
  return std::max<std::uint64_t>(n, 1);
}

HardwareProfile probe_hardware(const ProbeRoots& roots) {
  HardwareProfile h;
  h.total_ram_bytes = probe_installed_memory(roots);
  h.physical_cpu_cores = std::min(probe_performance_cores(roots), usable_cpu_count(roots));
  h.os = "linux";
#if defined(__x86_64__)
  h.arch = "x86_64";
#elif defined(__aarch64__)
  h.arch = "aarch64";
#else
  h.arch = "unknown";
#endif
  std::error_code ec;
  bool device = fs::exists(roots.dev / "dri/renderD128", ec) || fs::exists(roots.dev / "nvidia0", ec);
  if (device && roots.ggml_has_gpu_device) {
    h.gpu_summary = "Hardware GPU (/dev/dri or NVIDIA)";
    h.has_gpu_acceleration = true;
    h.gpu_name = roots.ggml_gpu_name;
    h.gpu_memory_bytes = roots.ggml_gpu_memory_bytes;
  } else {
    h.gpu_summary = "CPU-only";
  }
  h.total_ram_gb = round_ram_gb(h.total_ram_bytes);
  return h;
}

bool gl_is_software(const ProbeRoots& roots, const char* always_software) {
  if (always_software) {
    std::string v(always_software);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "1" || v == "true" || v == "y" || v == "yes") return true;
  }
  std::error_code ec;
  if (fs::exists(roots.dev / "nvidia0", ec)) return false;
  fs::directory_iterator it(roots.dev / "dri", ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;  // a folder it cannot read: not certain
  // A failed step ends the walk with ec set: not certain either.
  for (fs::directory_iterator end; it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return !ec;
}

}  // namespace sw
