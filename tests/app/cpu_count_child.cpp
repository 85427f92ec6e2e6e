// What this process may use, as the start-up probe sees it: the thread tests run it under `taskset`.
// Prints key=value lines: the usable CPUs, the core probe's own count (before the cap), the profile's
// `physicalCpuCores` (the boot screen's "cores"), and the threads the engine hands the bridge for
// generation and batch work.
#include <cstdio>

#include "engine/load_settings.h"
#include "kernel/hardware.h"

int main() {
  using namespace sw;
  const HardwareProfile hw = probe_hardware({});
  const EngineSettings s = engine_settings_for(derive_tier(hw.total_ram_gb, hw.has_gpu_acceleration), ModelMode::Fast, hw);
  std::printf("usable=%llu\nperformance_cores=%llu\nphysicalCpuCores=%s\nengine_threads=%u\n",
              static_cast<unsigned long long>(usable_cpu_count()), static_cast<unsigned long long>(probe_performance_cores({})),
              to_json(hw)["physicalCpuCores"].dump().c_str(), s.n_threads);
  return 0;
}
