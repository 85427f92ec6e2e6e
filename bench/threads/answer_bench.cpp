// One answer as the application gives it on this machine: the start-up probe's hardware profile, the
// engine's load settings for it (so the generation and batch threads are the ones the application would
// use), the model loaded through the bridge, then a few answers timed by wall clock and by the process's
// CPU time. Prints key=value lines; bench/threads/run.sh sets them beside llama-bench with the same
// thread count. `--threads N` overrides the probe's count (to show what a wrong count costs).
// Usage: answer_bench [--model <gguf>] [--tokens n] [--reps n] [--threads n] [--warmup 0|1]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/load_settings.h"
#include "gguf_fixtures.h"
#include "kernel/hardware.h"
#include "llama_bridge.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool sink(const char*, size_t, bool, void*) { return true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace sw;
  std::string model;
  int tokens = 128, reps = 5, threads = 0, warmup = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--model") model = argv[i + 1];
    else if (k == "--tokens") tokens = std::atoi(argv[i + 1]);
    else if (k == "--reps") reps = std::atoi(argv[i + 1]);
    else if (k == "--threads") threads = std::atoi(argv[i + 1]);
    else if (k == "--warmup") warmup = std::atoi(argv[i + 1]);
  }
  if (model.empty()) {
    auto dir = std::filesystem::temp_directory_path() / "stillwend-answer-bench";
    std::filesystem::create_directories(dir);
    model = fixtures::ensure(fixtures::Fixture::Random, dir).string();
  }
  const HardwareProfile hw = probe_hardware({});
  EngineSettings s = engine_settings_for(derive_tier(hw.total_ram_gb, hw.has_gpu_acceleration), ModelMode::Fast, hw);
  if (threads > 0) s.n_threads = static_cast<std::uint32_t>(threads);
  s.n_ctx = 4096;  // the fixture's answers are short; a small cache loads faster
  auto loaded = bridge_load_model(model, std::nullopt, std::nullopt, s);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  std::printf("model=%s\nusable_cpus=%llu\nphysical_cpu_cores=%llu\nthreads=%u\nbatch=%u\nubatch=%u\n", model.c_str(),
              static_cast<unsigned long long>(usable_cpu_count()), static_cast<unsigned long long>(hw.physical_cpu_cores),
              s.n_threads, s.n_batch, s.n_ubatch);
  llama_bridge_message m[] = {{"system", "You are a helper."}, {"user", "Tell me about the sea and the ships on it."}};
  auto answer = [&](llama_bridge_gen_stats* st, double* wall, double* cpu) {
    char err[1024] = "";
    const bool cold = true;  // a cancelled call empties the cache, so every answer reads its prompt
    llama_bridge_generate(*loaded, m, 2, nullptr, 0, 0, 1, 0.0f, sink, nullptr, &cold, nullptr, err, sizeof err);
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = llama_bridge_generate(*loaded, m, 2, nullptr, 0, 0, tokens, 0.0f, sink, nullptr, nullptr, st, err, sizeof err);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = cpu_seconds() - c0;
    if (rc != 0) std::fprintf(stderr, "generate failed: %s\n", err);
    return rc == 0;
  };
  llama_bridge_gen_stats st{};
  double wall = 0, cpu = 0;
  if (warmup && !answer(&st, &wall, &cpu)) return 1;  // warm-up, not counted
  double best_wall = 1e9, cpu_of_best = 0;
  for (int r = 0; r < reps; ++r) {
    if (!answer(&st, &wall, &cpu)) return 1;
    std::printf("round=%d wall_ms=%.2f cpu_ms=%.2f\n", r, wall * 1e3, cpu * 1e3);
    if (wall < best_wall) best_wall = wall, cpu_of_best = cpu;
  }
  std::printf("prompt_tokens=%d\ngenerated_tokens=%d\nbest_wall_ms=%.2f\ncpu_ms_of_best=%.2f\ndecode_tps=%.2f\n", st.prompt_tokens,
              st.generated_tokens, best_wall * 1e3, cpu_of_best * 1e3, st.decode_tps);
  llama_bridge_free(*loaded);
  return 0;
}
