#include <gtest/gtest.h>

#include <fstream>

#include "kernel/hardware.h"
#include "support/test_support.h"

using namespace sw;

TEST(Hardware, TierTableAtItsEdges) {
  constexpr std::uint64_t gib = 1ull << 30;
  struct Row {
    double gib;
    bool gpu;
    std::uint64_t gb;
    const char* tier;
  } rows[] = {
      {16, true, 16, "tier_b"},       {16, false, 16, "tier_c"},     {15.5, true, 16, "tier_b"},
      {31.4, true, 31, "tier_b"},     {31.4, false, 31, "tier_c"},   {31.5, true, 32, "tier_a"},
      {31.5, false, 32, "tier_a"},    {127.5, true, 128, "tier_ultra"}, {200, false, 200, "tier_a"},
      {64, true, 64, "tier_s"},       {63.49, true, 63, "tier_a"},   {8, true, 8, "tier_c"},
      {0, false, 0, "tier_c"},
  };
  for (const auto& r : rows) {
    auto bytes = static_cast<std::uint64_t>(r.gib * static_cast<double>(gib));
    EXPECT_EQ(round_ram_gb(bytes), r.gb) << r.gib;
    EXPECT_EQ(tier_name(derive_tier(round_ram_gb(bytes), r.gpu)), r.tier) << r.gib << " gpu=" << r.gpu;
  }
  EXPECT_EQ(round_ram_gb(gib / 2), 1u);      // a half rounds away from zero
  EXPECT_EQ(round_ram_gb(gib / 2 - 1), 0u);
}

TEST(Hardware, CoreProbeTextParsing) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> value;
  } rows[] = {
      {"10\n", 10}, {"+8", 8}, {"  12  ", 12}, {"-8", std::nullopt}, {"0", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"8 cores", std::nullopt}, {"eight", std::nullopt},
      {"++8", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_core_count(r.text), r.value) << '"' << r.text << '"';
}

namespace {
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
}  // namespace

TEST(Hardware, ProbeWithInjectedSysfs) {
  test::TempDir dir;
  auto sys = dir.path() / "sys", proc = dir.path() / "proc", dev = dir.path() / "dev";
  // 3 online 128 MiB blocks and one offline: 384 MiB installed.
  write(sys / "devices/system/memory/block_size_bytes", "8000000\n");
  for (int i = 0; i < 4; ++i)
    write(sys / ("devices/system/memory/memory" + std::to_string(i)) / "online", i == 3 ? "0\n" : "1\n");
  write(proc / "meminfo", "MemTotal:       1000 kB\n");
  // Two physical cores with two threads each, plus one offline CPU.
  int cpu = 0;
  for (int core = 0; core < 2; ++core)
    for (int t = 0; t < 2; ++t, ++cpu) {
      auto base = sys / ("devices/system/cpu/cpu" + std::to_string(cpu));
      write(base / "topology/physical_package_id", "0\n");
      write(base / "topology/core_id", std::to_string(core) + "\n");
    }
  write(sys / "devices/system/cpu/cpu9/online", "0\n");
  write(sys / "devices/system/cpu/cpu9/topology/core_id", "7\n");
  write(sys / "devices/system/cpu/cpu9/topology/physical_package_id", "0\n");

  ProbeRoots roots{sys, proc, dev, "/nonexistent/sysctl", false};
  auto h = probe_hardware(roots);
  EXPECT_EQ(h.total_ram_bytes, 3u * 0x8000000);
  EXPECT_EQ(h.physical_cpu_cores, 2u);
  EXPECT_EQ(h.gpu_summary, "CPU-only");
  EXPECT_FALSE(h.has_gpu_acceleration);

  // Without memory blocks the probe falls back to MemTotal; without topology, to 4 cores.
  std::filesystem::remove_all(sys);
  h = probe_hardware(roots);
  EXPECT_EQ(h.total_ram_bytes, 1000u * 1024);
  EXPECT_EQ(h.physical_cpu_cores, 4u);

  // A render node counts only when the ggml build has a GPU device.
  write(dev / "dri/renderD128", "");
  EXPECT_EQ(probe_hardware(roots).gpu_summary, "CPU-only");
  roots.ggml_has_gpu_device = true;
  h = probe_hardware(roots);
  EXPECT_EQ(h.gpu_summary, "Hardware GPU (/dev/dri or NVIDIA)");
  EXPECT_TRUE(h.has_gpu_acceleration);
}

TEST(Hardware, SysctlToolOutputWinsWhenItParses) {
  test::TempDir dir;
  auto tool = dir.path() / "sysctl";
  for (auto [script, expect] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"echo 10", 10}, {"echo +8", 8}, {"echo -8", 4}, {"echo 0", 4}, {"exit 3", 4}, {"echo 6; exit 1", 4}}) {
    write(tool, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ProbeRoots roots{dir.path() / "nosys", dir.path() / "noproc", dir.path() / "nodev", tool.string(), false};
    EXPECT_EQ(probe_performance_cores(roots), expect) << script;
  }
}

TEST(Hardware, SoftwareGlOnlyWithoutAnyGpuDevice) {
  struct Row {
    std::vector<const char*> devices;  // files under dev/
    const char* always_software;       // LIBGL_ALWAYS_SOFTWARE, null when unset
    bool software;
  } rows[] = {
      {{}, nullptr, true},                                   // no dev/dri at all (a container, Xvfb)
      {{"dri/card0"}, nullptr, true},                        // a display device without a render node
      {{"dri/renderD128"}, nullptr, false},
      {{"dri/card1", "dri/renderD129"}, nullptr, false},     // not only the first node counts
      {{"nvidia0"}, nullptr, false},
      {{"dri/renderD128"}, "1", true},                       // Mesa told to render in software
      {{"dri/renderD128"}, "TRUE", true},
      {{"dri/renderD128"}, "yes", true},
      {{"dri/renderD128"}, "0", false},
      {{"dri/renderD128"}, "false", false},
      {{"dri/renderD128"}, "", false},
      {{}, "0", true},
  };
  for (const auto& r : rows) {
    test::TempDir dir;
    auto dev = dir.path() / "dev";
    std::filesystem::create_directories(dev);
    for (const char* d : r.devices) write(dev / d, "");
    ProbeRoots roots{dir.path() / "sys", dir.path() / "proc", dev, "/nonexistent/sysctl", false};
    std::string label = (r.devices.empty() ? std::string("none") : r.devices.back()) + " / " +
                        (r.always_software ? r.always_software : "(unset)");
    EXPECT_EQ(gl_is_software(roots, r.always_software), r.software) << label;
  }
}
