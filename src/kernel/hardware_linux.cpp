// Linux layer of the hardware probe: installed RAM from sysfs memory blocks (MemTotal is lower than
// the installed amount and would drop a machine a tier), physical cores from sysfs topology, and
// whether GL can only be Mesa's software rasterizer (no GPU device at all).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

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

HardwareProfile probe_hardware(const ProbeRoots& roots) {
  HardwareProfile h;
  h.total_ram_bytes = probe_installed_memory(roots);
  h.physical_cpu_cores = probe_performance_cores(roots);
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
