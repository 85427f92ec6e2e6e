// The machine as probed once at start-up, and the hardware tier derived from it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sw {

struct HardwareProfile {
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t total_ram_gb = 0;
  std::uint64_t physical_cpu_cores = 1;
  std::string os;
  std::string arch;
  bool has_gpu_acceleration = false;
  bool is_apple_silicon = false;
  bool is_windows_cpu_only = false;
  std::string gpu_summary;
  // The GPU models run on (the first device of ggml's Vulkan backend), when the probe counts one: its
  // name as the driver gives it and its memory in bytes. Empty and 0 otherwise.
  std::string gpu_name;
  std::uint64_t gpu_memory_bytes = 0;
};

nlohmann::ordered_json to_json(const HardwareProfile& h);

enum class HardwareTier : std::uint8_t { Ultra = 0, S = 1, A = 2, B = 3, C = 4 };

std::string_view tier_name(HardwareTier t);
std::optional<HardwareTier> tier_from_name(std::string_view name);
HardwareTier derive_tier(std::uint64_t total_ram_gb, bool has_gpu);

// bytes / 2^30 rounded to the nearest whole number, halves away from zero.
std::uint64_t round_ram_gb(std::uint64_t bytes);

// Parses the core probe's output: trimmed, one optional leading '+', digits only, no overflow, not 0.
std::optional<std::uint64_t> parse_core_count(std::string_view text);

// Where the Linux layer reads the machine from; tests point it at a fake tree.
struct ProbeRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path proc = "/proc";
  std::filesystem::path dev = "/dev";
  std::string sysctl_tool = "sysctl";  // looked up through PATH
  bool ggml_has_gpu_device = false;    // a GPU counts only when the ggml build can use one
  std::string ggml_gpu_name;           // that device's name and memory, for the hardware card
  std::uint64_t ggml_gpu_memory_bytes = 0;
  std::filesystem::path cgroup = "/sys/fs/cgroup";  // where the control groups are mounted
};

// Installed memory in bytes: the sum of online sysfs memory blocks, else MemTotal.
std::uint64_t probe_installed_memory(const ProbeRoots& roots);
// Performance cores: the `sysctl -n hw.perflevel0.physicalcpu` step as on macOS, then the kernel
// fallback (physical cores counted from sysfs topology), at least 1, or 4 when that fails too.
std::uint64_t probe_performance_cores(const ProbeRoots& roots);
// The kernel fallback alone: distinct (package, core) pairs of the online CPUs; nullopt when unreadable.
std::optional<std::uint64_t> count_physical_cores(const std::filesystem::path& sysfs);

// The CPU limit of the process's control groups: ceil(quota / period) of the tightest CPU quota on the
// way from its own group up to the root, cgroup v2 (`cpu.max`) and v1 (`cpu.cfs_quota_us` over
// `cpu.cfs_period_us`) alike. `self_cgroup` is the text of /proc/self/cgroup, `root` where the groups are
// mounted. nullopt when no group on the way sets a quota.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view self_cgroup);
// The CPUs in this process's affinity mask; nullopt when the kernel does not say.
std::optional<std::uint64_t> affinity_cpu_count();
// How many CPUs this process may keep busy at once: the CPUs of its affinity mask, no more than its
// control groups' CPU quota allows, at least 1. Compute threads (generation, batch, dictation) are
// sized by it: a thread beyond it only waits for a CPU while the others wait for it.
std::uint64_t usable_cpu_count(const ProbeRoots& roots = {});

// The machine as the process may use it: `physical_cpu_cores` is the performance-core probe's count, but
// no more than usable_cpu_count (a machine of 8 cores that lets this process run on 2 reports 2).
HardwareProfile probe_hardware(const ProbeRoots& roots = {});

// Whether GL on this machine is certainly Mesa's software rasterizer (llvmpipe): no DRM render node
// and no NVIDIA device under roots.dev, or Mesa told to render in software (`always_software`: the
// value of LIBGL_ALWAYS_SOFTWARE, null when unset, read as Mesa reads a boolean).
bool gl_is_software(const ProbeRoots& roots, const char* always_software);

}  // namespace sw
