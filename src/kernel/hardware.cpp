/*
 * Classifies the machine by memory and GPU, and converts profile values to and from text. The tier
 * names are indexed by the enum's numeric values, so both lookups depend on the two orders
 * matching.
 */
#include "kernel/hardware.h"

#include <cmath>
#include <limits>

#include "util/trim.h"

namespace sw {

nlohmann::ordered_json to_json(const HardwareProfile& h) {
  nlohmann::ordered_json j;
  j["totalRamBytes"] = h.total_ram_bytes;
  j["totalRamGb"] = h.total_ram_gb;
  j["physicalCpuCores"] = h.physical_cpu_cores;
  j["os"] = h.os;
  j["arch"] = h.arch;
  j["hasGpuAcceleration"] = h.has_gpu_acceleration;
  j["isAppleSilicon"] = h.is_apple_silicon;
  j["isWindowsCpuOnly"] = h.is_windows_cpu_only;
  j["gpuSummary"] = h.gpu_summary;
  // A GPU without a name is reported as null here, even though hasGpuAcceleration stays true.
  if (h.has_gpu_acceleration && !h.gpu_name.empty()) {
    nlohmann::ordered_json d;
    d["name"] = h.gpu_name;
    d["memoryBytes"] = h.gpu_memory_bytes;
    j["gpuDevice"] = std::move(d);
  } else {
    j["gpuDevice"] = nullptr;
  }
  return j;
}

static constexpr std::string_view kTierNames[] = {"tier_ultra", "tier_s", "tier_a", "tier_b", "tier_c"};

std::string_view tier_name(HardwareTier t) { return kTierNames[static_cast<int>(t)]; }

std::optional<HardwareTier> tier_from_name(std::string_view name) {
  for (int i = 0; i < 5; ++i)
    if (kTierNames[i] == name) return static_cast<HardwareTier>(i);
  return std::nullopt;
}

// The tests run from largest to smallest and the first match wins. Without a GPU, 128 GB still
// gives only A, and 16 to 31 GB falls to C.
HardwareTier derive_tier(std::uint64_t gb, bool gpu) {
  if (gb >= 128 && gpu) return HardwareTier::Ultra;
  if (gb >= 64 && gpu) return HardwareTier::S;
  if (gb >= 32) return HardwareTier::A;
  if (gb >= 16 && gpu) return HardwareTier::B;
  return HardwareTier::C;
}

std::uint64_t round_ram_gb(std::uint64_t bytes) {
  // Integer form of round(bytes / 2^30): add half a GiB, then divide.
  constexpr std::uint64_t gib = 1ull << 30;
  // Comparing the remainder cannot overflow, whatever the byte count: 15.5 GiB gives 16, 15.4 GiB
  // gives 15.
  return bytes / gib + ((bytes % gib) >= gib / 2 ? 1 : 0);
}

std::optional<std::uint64_t> parse_core_count(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since the product could already have wrapped. With v at
    // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum and 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace sw
