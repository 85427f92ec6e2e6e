// Measures the bridge on one model: prompt processing and decode tokens/s, TTFT of a follow-up turn
// on a long history against a cold prefill of the same conversation, and peak RSS. Prints
// key=value lines; bench/bridge/run.sh sets them against llama-bench. Each decode run is followed by
// llama-bench's own decode loop (one token a step, no sampling) on the handle's context at the same
// depth, so the decode ratio is also known from one process at one moment, free of machine load drift.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge_internal.h"
#include "common.h"
#include "llama_bridge.h"

namespace {

struct Opts {
  std::string model;
  int threads = 4, pp = 512, tg = 128, history = 2000, reps = 3;
  unsigned ctx = 4096;
  int gpu_layers = 0;  // the load's n_gpu_layers: 0 on the CPU, -1 the automatic fit onto the GPU
  bool memory_only = false;
  int switch_tokens = 0;  // > 0: only the switch between two chats of this many tokens
};

bool sink(const char*, size_t, bool, void* user) {
  ++*static_cast<int*>(user);
  return true;
}

struct Result {
  int rc;
  llama_bridge_gen_stats s;
};

Result run(llama_bridge* h, const std::vector<std::pair<std::string, std::string>>& conv, int max_tokens,
           bool cancel_first = false) {
  std::vector<llama_bridge_message> m;
  for (const auto& [r, c] : conv) m.push_back({r.c_str(), c.c_str()});
  int deltas = 0;
  char err[1024] = "";
  Result out{};
  const bool cancel = cancel_first;
  out.rc = llama_bridge_generate(h, m.data(), m.size(), nullptr, 0, 0, max_tokens, 0.0f, sink, &deltas,
                                 cancel_first ? &cancel : nullptr, &out.s, err, sizeof err);
  if (out.rc != 0) std::fprintf(stderr, "generate failed: %s\n", err);
  return out;
}

// Empties the handle's KV cache, cached prefix and saved prompt states: a cancelled call leaves nothing
// behind in the context, and the saved states are dropped.
void make_cold(llama_bridge* h) {
  run(h, {{"user", "x"}}, 1, true);
  h->prompt_cache.clear();
}

// A user text whose rendered prompt has about `target` tokens; `offset` picks another word order, so
// two texts share nothing but the template's opening.
std::string text_of(llama_bridge* h, int target, int offset = 0) {
  int words = target;
  std::string text;
  for (int attempt = 0; attempt < 4; ++attempt) {
    text.clear();
    static const char* kWords[] = {" sea", " ship", " harbour", " wind", " sail", " rope", " deck", " wave"};
    for (int i = 0; i < words; ++i) text += kWords[(i + offset) % 8];
    make_cold(h);
    const Result r = run(h, {{"user", text}}, 1);
    const int got = r.s.prompt_tokens;
    if (got == target || got == 0) break;
    words += target - got;
  }
  return text;
}

// llama-bench's decode loop on the handle's own context: `depth` tokens in one batch first (not
// timed), then n steps of one token each. Leaves the cache empty, like a cancelled call.
double raw_decode_tps(llama_bridge* h, int depth, int n) {
  llama_memory_t mem = llama_get_memory(h->ctx);
  llama_memory_seq_rm(mem, 0, -1, -1);
  h->cached_tokens.clear();
  const int32_t n_vocab = llama_vocab_n_tokens(h->vocab);
  std::vector<llama_token> prompt(static_cast<size_t>(std::max(depth, 1)));
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<llama_token>((i * 7919 + 13) % n_vocab);
  double tps = 0;
  common_batch batch(h->ctx);
  for (size_t i = 0; i < prompt.size(); ++i) batch.add(prompt[i], static_cast<llama_pos>(i), 0, i + 1 == prompt.size());
  if (llama_process(h->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) == 0) {
    llama_token tok = 100 % n_vocab;
    llama_pos pos = static_cast<llama_pos>(prompt.size());
    const int64_t t0 = llama_time_us();
    int done = 0;
    for (; done < n; ++done) {
      batch.clear();
      batch.add(tok, pos++, 0, true);
      if (llama_process(h->ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) != 0) break;
      llama_synchronize(h->ctx);
      tok = static_cast<llama_token>((tok * 31 + 7) % n_vocab);
    }
    const double secs = static_cast<double>(llama_time_us() - t0) / 1e6;
    tps = secs > 0 ? done / secs : 0;
  }
  llama_memory_seq_rm(mem, 0, -1, -1);
  return tps;
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--model") o.model = v;
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--pp") o.pp = std::atoi(v);
    else if (k == "--tg") o.tg = std::atoi(v);
    else if (k == "--ctx") o.ctx = static_cast<unsigned>(std::atoi(v));
    else if (k == "--history") o.history = std::atoi(v);
    else if (k == "--reps") o.reps = std::atoi(v);
    else if (k == "--memory-only") o.memory_only = std::strcmp(v, "1") == 0;
    else if (k == "--gpu-layers") o.gpu_layers = std::atoi(v);
    else if (k == "--switch") o.switch_tokens = std::atoi(v);
  }
  if (o.model.empty()) {
    std::fprintf(stderr, "usage: %s --model <gguf> [--threads n] [--pp n] [--tg n] [--ctx n] [--memory-only 1] [--gpu-layers n] [--switch tokens]\n", argv[0]);
    return 2;
  }
  llama_bridge_load_params p{};
  p.model_path = o.model.c_str();
  p.n_ctx = o.ctx;
  p.n_batch = 2048;
  p.n_ubatch = 512;
  p.n_gpu_layers = o.gpu_layers;
  p.n_threads = o.threads;
  p.flash_attn = 1;
  p.kv_cache_q8 = 0;
  char err[1024];
  llama_bridge* h = llama_bridge_load(&p, err, sizeof err);
  if (!h) {
    std::fprintf(stderr, "load failed: %s\n", err);
    return 1;
  }

  char gpu[256] = "";
  const int n_gpus = llama_bridge_gpu_devices(gpu, sizeof gpu, nullptr);
  std::printf("gpu_devices=%d\ngpu_name=%s\ngpu_layers=%d\non_gpu=%d\n", n_gpus, gpu, h->n_gpu_layers, h->on_gpu ? 1 : 0);

  if (o.switch_tokens > 0) {
    // Chat A, then chat B, then back to A with a new question: the first token of the return visit
    // without saved prompt states (A evaluated again in full) and with them (A's state restored).
    const std::string a = text_of(h, o.switch_tokens, 0), b = text_of(h, o.switch_tokens, 1);
    const std::vector<std::pair<std::string, std::string>> a1 = {{"user", a}}, b1 = {{"user", b}};
    const std::vector<std::pair<std::string, std::string>> a2 = {
        {"user", a}, {"assistant", "The sea is wide."}, {"user", "And the harbour?"}};
    for (const bool saved : {false, true}) {
      const char* side = saved ? "after" : "before";
      double best = 1e300, first_best = 1e300;
      int cached = 0, prompt = 0;
      for (int r = 0; r < o.reps; ++r) {
        make_cold(h);
        if (!saved) h->prompt_cache.set_budget_for_tests(0);
        else h->prompt_cache.set_budget_for_tests(std::nullopt);  // the budget free memory allows
        first_best = std::min(first_best, run(h, a1, 8).s.ttft_ms);
        run(h, b1, 8);
        const Result back = run(h, a2, 1);
        best = std::min(best, back.s.ttft_ms);
        cached = back.s.cached_tokens;
        prompt = back.s.prompt_tokens;
      }
      std::printf("switch_%s_ttft_ms=%.2f\nswitch_%s_cached_tokens=%d\nswitch_%s_first_visit_ms=%.2f\n", side, best,
                  side, cached, side, first_best);
      std::printf("switch_prompt_tokens=%d\n", prompt);
    }
    llama_bridge_free(h);
    return 0;
  }

  const std::string pp_text = text_of(h, o.pp);
  double pp_sum = 0, tg_sum = 0, raw_sum = 0;
  int pp_tokens = 0, tg_tokens = 0;
  for (int r = 0; r < o.reps; ++r) {
    make_cold(h);
    const Result a = run(h, {{"user", pp_text}}, 1);
    pp_tokens = a.s.prompt_tokens;
    pp_sum += a.s.prompt_tokens / (a.s.ttft_ms / 1000.0);
    make_cold(h);
    const Result b = run(h, {{"user", "Tell me about the sea."}}, o.tg);
    tg_tokens = b.s.generated_tokens;
    tg_sum += b.s.decode_tps;
    raw_sum += raw_decode_tps(h, b.s.prompt_tokens, b.s.generated_tokens);
  }
  std::printf("bridge_pp_tokens=%d\nbridge_pp_tps=%.2f\n", pp_tokens, pp_sum / o.reps);
  std::printf("bridge_tg_tokens=%d\nbridge_tg_tps=%.2f\n", tg_tokens, tg_sum / o.reps);
  std::printf("raw_tg_tps=%.2f\n", raw_sum / o.reps);

  if (!o.memory_only) {
    const std::string history = text_of(h, o.history);
    // The best of the repetitions: load only ever slows a run down.
    double warm_best = 1e300, cold_best = 1e300;
    int cached = 0, prompt = 0;
    for (int r = 0; r < o.reps; ++r) {
      make_cold(h);
      const std::vector<std::pair<std::string, std::string>> turn1 = {{"user", history}};
      run(h, turn1, 16);
      const std::vector<std::pair<std::string, std::string>> turn2 = {
          {"user", history}, {"assistant", "The sea is wide."}, {"user", "And the harbour?"}};
      const Result warm = run(h, turn2, 1);
      make_cold(h);
      const Result cold = run(h, turn2, 1);
      warm_best = std::min(warm_best, warm.s.ttft_ms);
      cold_best = std::min(cold_best, cold.s.ttft_ms);
      cached = warm.s.cached_tokens;
      prompt = warm.s.prompt_tokens;
    }
    std::printf("followup_prompt_tokens=%d\nfollowup_cached_tokens=%d\n", prompt, cached);
    std::printf("followup_ttft_ms=%.2f\ncold_ttft_ms=%.2f\n", warm_best, cold_best);
  }
  llama_bridge_free(h);
  std::printf("bridge_peak_rss_kib=%ld\n", peak_rss_kib());
  return 0;
}
