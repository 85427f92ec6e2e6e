/*
 * Checks how facts about the machine become a RAM size, a tier, a core count, a GPU summary and a
 * CPU limit. The rounding and parsing tests run literal tables through plain functions. The probe
 * tests build small sysfs, procfs, dev and cgroup trees in a temporary folder and pass their paths
 * in a ProbeRoots, so that the expected values come from the fixture. The CPU count is the
 * exception: the affinity of the test process also caps it, so expectations take a minimum with a
 * measured count. The last test starts a child program under taskset and compares the counts it
 * prints.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "kernel/hardware.h"
#include "support/test_paths.h"
#include "support/test_support.h"

using namespace sw;

TEST(Hardware, TierTableAtItsEdges) {
  constexpr std::uint64_t gib = 1ull << 30;
  // The tier follows the rounded size, not the raw bytes: 63.49 GiB becomes 63 and stays tier_a,
  // while 64 with a GPU is tier_s. At 31.5 GiB the size rounds up to 32, which lifts both the GPU
  // and the CPU-only row to tier_a.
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
  // One byte below the half gigabyte falls to zero, so these two lines pin the exact rounding
  // point.
  EXPECT_EQ(round_ram_gb(gib / 2 - 1), 0u);
}

TEST(Hardware, CoreProbeTextParsing) {
  // An empty value means the text must be refused. Zero and negative counts are refused like
  // garbage, one leading plus is accepted, and the number just above the 64-bit maximum must not
  // wrap round to a small count.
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
// Creates the missing parent folders and replaces earlier content. The stream is a temporary, so
// the file is flushed and closed when the statement ends and a probe on the next line reads the
// full text.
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
  // The block size text is hexadecimal: 8000000 is 0x8000000 bytes, or 128 MiB. Block 3 is the
  // offline one and must not add to the total.
  for (int i = 0; i < 4; ++i)
    write(sys / ("devices/system/memory/memory" + std::to_string(i)) / "online", i == 3 ? "0\n" : "1\n");
  // Far smaller than the memory blocks, so the total shows which of the two sources was used.
  write(proc / "meminfo", "MemTotal:       1000 kB\n");
  // Two physical cores with two threads each, plus one offline CPU.
  int cpu = 0;
  // The CPU number runs on across both loops: cpu0 and cpu1 share core 0, cpu2 and cpu3 share core
  // 1. Four CPUs therefore give two distinct pairs of package and core.
  for (int core = 0; core < 2; ++core)
    for (int t = 0; t < 2; ++t, ++cpu) {
      auto base = sys / ("devices/system/cpu/cpu" + std::to_string(cpu));
      write(base / "topology/physical_package_id", "0\n");
      write(base / "topology/core_id", std::to_string(core) + "\n");
    }
  write(sys / "devices/system/cpu/cpu9/online", "0\n");
  // A core id of its own, so counting the offline CPU by mistake would give three cores instead of
  // two.
  write(sys / "devices/system/cpu/cpu9/topology/core_id", "7\n");
  write(sys / "devices/system/cpu/cpu9/topology/physical_package_id", "0\n");

  ProbeRoots roots{sys, proc, dev, "/nonexistent/sysctl", false};
  // The cores the process may use cap the count (a test run pinned to one CPU sees 1).
  const std::uint64_t usable = usable_cpu_count(roots);
  auto h = probe_hardware(roots);
  EXPECT_EQ(h.total_ram_bytes, 3u * 0x8000000);
  EXPECT_EQ(h.physical_cpu_cores, std::min<std::uint64_t>(2, usable));
  EXPECT_EQ(h.gpu_summary, "CPU-only");
  EXPECT_FALSE(h.has_gpu_acceleration);

  // Without memory blocks the probe falls back to MemTotal; without topology, to 4 cores.
  std::filesystem::remove_all(sys);
  // The same roots now point at a removed sysfs tree, so this result also shows that the probe
  // reads the files again on a second call.
  h = probe_hardware(roots);
  EXPECT_EQ(h.total_ram_bytes, 1000u * 1024);
  EXPECT_EQ(h.physical_cpu_cores, std::min<std::uint64_t>(4, usable));

  // A render node counts only when the ggml build has a GPU device.
  // The hardware card names that device and its memory; without it there is no device to name.
  write(dev / "dri/renderD128", "");
  // The name and memory are filled in before the device flag is raised, so the next probe shows
  // that they are ignored while the flag is down.
  roots.ggml_gpu_name = "Radeon Test GPU";
  roots.ggml_gpu_memory_bytes = 8ull << 30;
  h = probe_hardware(roots);
  EXPECT_EQ(h.gpu_summary, "CPU-only");
  EXPECT_EQ(h.gpu_name, "");
  EXPECT_EQ(to_json(h)["gpuDevice"], nullptr);
  roots.ggml_has_gpu_device = true;
  h = probe_hardware(roots);
  EXPECT_EQ(h.gpu_summary, "Hardware GPU (/dev/dri or NVIDIA)");
  EXPECT_TRUE(h.has_gpu_acceleration);
  // Comparing the dumped text fixes the key order as well as the values; 8ull << 30 is 8589934592.
  EXPECT_EQ(to_json(h)["gpuDevice"].dump(), R"({"name":"Radeon Test GPU","memoryBytes":8589934592})");
}

TEST(Hardware, SysctlToolOutputWinsWhenItParses) {
  test::TempDir dir;
  auto tool = dir.path() / "sysctl";
  // The expected 4 is the fallback for a missing topology. The last script prints a number that
  // would parse, but its exit status of 1 discards it.
  for (auto [script, expect] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"echo 10", 10}, {"echo +8", 8}, {"echo -8", 4}, {"echo 0", 4}, {"exit 3", 4}, {"echo 6; exit 1", 4}}) {
    write(tool, "#!/bin/sh\n" + script + "\n");
    // A newly written file has no execute permission, so this must come before the probe or the
    // tool could not be started.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    // None of these three folders exists, so a refused tool output has no other source to hide
    // behind and ends at the fallback.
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
    // A new folder for each row keeps the device files of one row from deciding the next.
    test::TempDir dir;
    auto dev = dir.path() / "dev";
    std::filesystem::create_directories(dev);
    // The nodes are ordinary empty files, so the expected answers rest on their names and not on
    // their being real devices.
    for (const char* d : r.devices) write(dev / d, "");
    ProbeRoots roots{dir.path() / "sys", dir.path() / "proc", dev, "/nonexistent/sysctl", false};
    std::string label = (r.devices.empty() ? std::string("none") : r.devices.back()) + " / " +
                        (r.always_software ? r.always_software : "(unset)");
    // A value such as "0" does not force software rendering, but it cannot conjure up a device
    // either: the last row, with no devices, stays software.
    EXPECT_EQ(gl_is_software(roots, r.always_software), r.software) << label;
  }
}

TEST(Hardware, CgroupQuotaOnFixtureTrees) {
  struct Row {
    const char* what;
    const char* self_cgroup;                     // the text of /proc/self/cgroup
    std::map<std::string, std::string> files;    // under the cgroup root
    // The quota divided by the period, rounded up: 250000 / 100000 is 2.5 and gives 3, and 200000
    // / 50000 gives 4. Empty means that no limit could be derived, which covers "max", -1,
    // unreadable text and a period of zero. Where several groups set a quota, the smallest result
    // counts.
    std::optional<std::uint64_t> limit;
  } rows[] = {
      {"v2 quota of two CPUs", "0::/user.slice/app.scope\n", {{"user.slice/app.scope/cpu.max", "200000 100000\n"}}, 2},
      {"v2 without a quota", "0::/user.slice/app.scope\n", {{"user.slice/app.scope/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 one and a half CPUs round up", "0::/a\n", {{"a/cpu.max", "150000 100000\n"}}, 2},
      {"v2 half a CPU is one", "0::/a\n", {{"a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 a parent's quota is tighter", "0::/user.slice/app.scope\n",
       {{"user.slice/cpu.max", "100000 100000\n"}, {"user.slice/app.scope/cpu.max", "400000 100000\n"}}, 1},
      {"v2 in a cgroup namespace", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v2 own group mounted as the root", "0::/docker/abc\n", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 beside v1 controllers", "1:cpu,cpuacct:/\n0::/a\n",
       {{"unified/a/cpu.max", "200000 50000\n"}, {"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 quota", "4:cpu,cpuacct:/docker/abc\n",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 without a quota", "4:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"v1 reached through the cpu link", "4:cpuacct,cpu:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1 and v2 both limit: the tighter wins", "2:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "300000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}, {"cpu.max", "500000 100000\n"}}, 3},
      {"cpuset is not the cpu controller", "3:cpuset:/\n",
       {{"cpuset/cpu.cfs_quota_us", "100000\n"}, {"cpuset/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"unreadable quota text", "0::/a\n", {{"a/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"a period of zero", "0::/a\n", {{"a/cpu.max", "200000 0\n"}}, std::nullopt},
      {"a quota without its period", "0::/a\n", {{"a/cpu.max", "200000\n"}}, std::nullopt},
      {"no group file at all", "0::/a\n", {}, std::nullopt},
      {"a path that climbs out is not followed", "0::/../a\n", {{"a/cpu.max", "100000 100000\n"}}, std::nullopt},
      {"empty /proc/self/cgroup", "", {{"cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const auto& r : rows) {
    test::TempDir dir;
    const auto root = dir.path() / "cgroup";
    // Made explicitly because the row without any files writes nothing that would create it.
    std::filesystem::create_directories(root);
    for (const auto& [name, text] : r.files) write(root / name, text);
    EXPECT_EQ(cgroup_cpu_limit(root, r.self_cgroup), r.limit) << r.what;
  }
}

TEST(Hardware, UsableCpusAreTheAffinityCappedByTheQuota) {
  const auto affinity = affinity_cpu_count();
  // The rows below dereference the value, so the test must stop here when it is missing.
  ASSERT_TRUE(affinity);
  // Counts the mask again straight from the system call; a failed call yields 0 and so a mismatch.
  EXPECT_EQ(*affinity, static_cast<std::uint64_t>([] {
              cpu_set_t set;
              CPU_ZERO(&set);
              return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
            }()));
  // The third row allows 100000000 / 100000 = 1000 CPUs, a quota loose enough for the affinity to
  // decide on a machine with fewer CPUs than that.
  struct Row {
    const char* cpu_max;
    std::uint64_t usable;
  } rows[] = {{"100000 100000\n", 1}, {"max 100000\n", *affinity}, {"100000000 100000\n", *affinity}};
  for (const auto& r : rows) {
    test::TempDir dir;
    ProbeRoots roots{dir.path() / "sys", dir.path() / "proc", dir.path() / "dev", "/nonexistent/sysctl", false, dir.path() / "cgroup"};
    // The group path /app in this text is what leads the probe to app/cpu.max under the cgroup
    // root, so the two files must agree.
    write(roots.proc / "self/cgroup", "0::/app\n");
    write(roots.cgroup / "app/cpu.max", r.cpu_max);
    EXPECT_EQ(usable_cpu_count(roots), r.usable) << r.cpu_max;
    // The boot screen's count and the engine's threads follow it.
    EXPECT_EQ(probe_hardware(roots).physical_cpu_cores, std::min<std::uint64_t>(4, r.usable)) << r.cpu_max;
  }
}

namespace {
// The first `n` CPUs of this process's affinity mask, as taskset's list ("3,5").
std::optional<std::string> first_cpus(int n) {
  // Taking CPUs from the allowed mask, rather than 0 and 1, keeps the list valid when the test
  // itself runs pinned to other CPUs.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
      --n;
    }
  // A remainder above zero means that the mask held too few CPUs; the caller then skips instead of
  // pinning to a shorter list.
  return n == 0 ? std::optional(list) : std::nullopt;
}

// Runs the child pinned to the given CPUs and collects the name=value lines it prints. When the
// pipe cannot be opened the map stays empty, and the caller's comparisons then fail.
std::map<std::string, std::string> run_pinned(const std::string& cpus) {
  const std::string command = "taskset -c " + cpus + " '" + test::build_path(STILLWEND_CPU_COUNT_CHILD).string() + "'";
  std::map<std::string, std::string> values;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return values;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    // Lines without an equals sign are passed over. For "usable=2\n" the sign is at 6 and the last
    // character before the newline at 7, so one character, "2", is kept.
    if (auto eq = l.find('='); eq != std::string::npos) values[l.substr(0, eq)] = l.substr(eq + 1, l.find_last_not_of('\n') - eq);
  }
  // pclose waits for the child and returns its status. An ASSERT would not compile here, because
  // the function returns a value.
  EXPECT_EQ(::pclose(p), 0) << command;
  return values;
}
}  // namespace

// The start-up probe in a process pinned to one and to two CPUs: the usable count, the profile's cores
// (what the boot screen shows) and the engine's generation and batch threads all follow the pinning.
TEST(Hardware, ProbeUnderTasksetCountsThePinnedCpus) {
  // The largest value stands for no quota, so the minimum taken below leaves the pinned count as
  // it is.
  std::uint64_t quota = UINT64_MAX;
  {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    // The child inherits the cgroup of this process, so a quota on the test run limits the child
    // too and belongs in the expectation.
    if (auto l = cgroup_cpu_limit("/sys/fs/cgroup", text.str())) quota = *l;
  }
  // Read from the real machine through the default roots. With two CPUs pinned and a quota of one,
  // usable is 1 and the expected cores are the smaller of 1 and this count.
  const std::uint64_t cores = probe_performance_cores({});
  for (int n : {1, 2}) {
    auto cpus = first_cpus(n);
    // The skip leaves the whole test, but with n counting up the single-CPU case has already been
    // checked by then.
    if (!cpus) GTEST_SKIP() << "this process may run on fewer than " << n << " CPUs";
    const auto v = run_pinned(*cpus);
    const std::uint64_t usable = std::min<std::uint64_t>(n, quota);
    const std::string expect = std::to_string(std::min(usable, cores));
    // at() throws on a missing name; the count check turns a value the child did not print into an
    // ordinary failed comparison.
    EXPECT_EQ(v.count("usable") ? v.at("usable") : "", std::to_string(usable)) << "taskset -c " << *cpus;
    EXPECT_EQ(v.count("physicalCpuCores") ? v.at("physicalCpuCores") : "", expect) << "taskset -c " << *cpus;
    EXPECT_EQ(v.count("engine_threads") ? v.at("engine_threads") : "", expect) << "taskset -c " << *cpus;
  }
}
