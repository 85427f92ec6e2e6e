#include "voice/whisper_transcribe.h"

#include <sys/mman.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "cpu_backend.h"
#include "kernel/hardware.h"
#include "voice/mel_filters.h"
#include "voice/whisper_model.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace sw {

namespace {

constexpr std::size_t kWindow = 400, kHop = 160, kUnit = 1500, kSegment = 3000;
constexpr float kLayerNormEps = 1e-5f;
constexpr const char* kCancelled = "Voice transcription cancelled.";

// The CPUs this process may keep busy (affinity mask and control-group quota), as the engine counts them.
int usable_cpus() { return static_cast<int>(std::clamp<std::uint64_t>(usable_cpu_count(), 1, 1024)); }

int worker_count() { return std::clamp(usable_cpus(), 1, 8); }
// The tensor library's workers wait for each other by spinning, so they get half the cores at most.
int network_threads() { return std::clamp(usable_cpus() / 2, 1, 4); }

// Threads for one pass of the network: as many as asked, but no more than the CPUs this process may run
// on less those other work is using right now. The tensor library's workers wait for one another by
// spinning after every step of the graph, so a worker without a core of its own holds all the others up
// (on a busy machine a pass ran slower on four threads than on one, and slower on eight than on four).
int pass_threads(int requested) {
  if (requested <= 1) return 1;
  const int cpus = usable_cpus();
  int others = 0;  // runnable tasks besides the calling thread, from the kernel's instantaneous count
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a = 0, b = 0, c = 0;
    int running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) == 5) others = std::max(0, running - 1);
    std::fclose(f);
  }
  return std::clamp(cpus - others, 1, requested);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Asks the kernel to back a large work buffer with huge pages where it can. The encoder's first pass
// touches up to a hundred megabytes of fresh memory, and faulting that in 4 KiB pages (a trap into the
// kernel for each, which zeroes and maps it) cost about a tenth of the pass's CPU time. Only advice:
// without transparent huge pages nothing changes.
void advise_huge_pages(ggml_backend_buffer_t buffer) {
  if (!buffer) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer));
  const std::uintptr_t begin = (base + page - 1) / page * page, end = (base + ggml_backend_buffer_get_size(buffer)) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Orders floats as IEEE 754 totalOrder does, as signed integers.
std::int32_t total_order_key(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i < 0 ? i ^ 0x7FFFFFFF : i;
}

// ---- the network on ggml ----

struct Net {
  const WhisperModel& m;
  ggml_context* ctx;
  ggml_tensor* w(const std::string& name) const { return m.model.get(name); }

  ggml_tensor* linear(ggml_tensor* x, const std::string& p, bool bias = true) const {
    ggml_tensor* y = ggml_mul_mat(ctx, w(p + ".weight"), x);
    return bias ? ggml_add(ctx, y, w(p + ".bias")) : y;
  }
  ggml_tensor* norm(ggml_tensor* x, const std::string& p) const {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kLayerNormEps), w(p + ".weight")), w(p + ".bias"));
  }
  // Multi-head attention of queries q [d, tq] over keys k [d, tk] (contiguous columns) and values vt
  // [tk, head_dim, heads] (stored transposed for the product, rows may be strided). With `past` set,
  // query i sees keys up to past + i only. The decoder's attention: a step has one query.
  ggml_tensor* attend(ggml_tensor* q_in, ggml_tensor* k, ggml_tensor* vt, std::uint32_t heads, std::optional<int> past) const {
    const std::int64_t d = q_in->ne[0], hd = d / heads, tq = q_in->ne[1], tk = k->ne[1];
    ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, q_in, hd, heads, tq), 0, 2, 1, 3);
    ggml_tensor* kk = ggml_permute(ctx, ggml_view_3d(ctx, k, hd, heads, tk, hd * sizeof(float), k->nb[1], 0), 0, 2, 1, 3);
    ggml_tensor* kq = ggml_mul_mat(ctx, kk, q);  // [tk, tq, heads]
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (past) {
      kq = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, ggml_scale(ctx, kq, scale), *past));
    } else {
      kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);  // the same scaling, in the same pass as the softmax
    }
    ggml_tensor* out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3);  // [hd, heads, tq]
    return ggml_reshape_2d(ctx, ggml_cont(ctx, out), d, tq);
  }
  // Unmasked multi-head attention of q [d, tq] over k and v [d, tk] in one fused operation: the scores
  // are computed a block of queries and keys at a time with a running softmax, never stored whole (for
  // the encoder's 1500 positions that is 1500 x 1500 per head), and all in 32-bit floats. Gives [d, tq].
  ggml_tensor* attend_fused(ggml_tensor* q_in, ggml_tensor* k_in, ggml_tensor* v_in, std::uint32_t heads) const {
    const std::int64_t d = q_in->ne[0], hd = d / heads, tq = q_in->ne[1];
    auto per_head = [&](ggml_tensor* x) {  // [d, t] as [head_dim, t, heads], a view
      return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, heads, x->ne[1]), 0, 2, 1, 3);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* out = ggml_flash_attn_ext(ctx, per_head(q_in), per_head(k_in), per_head(v_in), nullptr, scale, 0.0f, 0.0f);
    return ggml_reshape_2d(ctx, out, d, tq);  // the result is [head_dim, heads, tq], contiguous
  }
  // Copies values v [d, t] into a cache of values `cache` [capacity, head_dim, heads] at positions
  // first .. first + t − 1, transposed on the way: the layout attend() multiplies with.
  ggml_tensor* store_values(ggml_tensor* v, ggml_tensor* cache, std::int64_t first) const {
    const std::int64_t hd = cache->ne[1], heads = cache->ne[2], t = v->ne[1];
    ggml_tensor* vt = ggml_permute(ctx, ggml_reshape_3d(ctx, v, hd, heads, t), 1, 2, 0, 3);  // [t, hd, heads], a view
    ggml_tensor* dst = ggml_view_3d(ctx, cache, t, hd, heads, cache->nb[1], cache->nb[2], static_cast<std::size_t>(first) * cache->nb[0]);
    return ggml_cpy(ctx, vt, dst);
  }
  // The first `t` positions of a value cache, as attend() takes them.
  ggml_tensor* cached_values(ggml_tensor* cache, std::int64_t t) const {
    return ggml_view_3d(ctx, cache, t, cache->ne[1], cache->ne[2], cache->nb[1], cache->nb[2], 0);
  }
  ggml_tensor* mlp(ggml_tensor* x, const std::string& p) const {
    return linear(ggml_gelu_erf(ctx, linear(x, p + ".fc1")), p + ".fc2");
  }
  // A one-dimensional convolution with kernel size 3 and padding 1 of x [T, C_in] by the checkpoint's
  // kernel [C_out, C_in, 3], as one product of the kernel with the unfolded input in the kernel's own
  // type (32-bit floats stay 32-bit floats): gives [C_out, T'].
  ggml_tensor* conv(ggml_tensor* x, const std::string& p, int stride) const {
    ggml_tensor* kernel = w(p + ".weight");
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);  // [3 C_in, T']
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    ggml_tensor* y = ggml_mul_mat(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]));
    return ggml_gelu_erf(ctx, ggml_add(ctx, y, w(p + ".bias")));
  }
};

std::size_t graph_nodes(const WhisperConfig& c) { return 64 * (static_cast<std::size_t>(c.encoder_layers) + c.decoder_layers) + 512; }

// A graph built in the runtime's metadata block; the context is freed (the block kept) when it goes.
struct GraphBuild {
  GgmlContextPtr ctx;
  ggml_cgraph* graph = nullptr;
  GraphBuild(const WhisperRuntime& rt, std::size_t nodes) {
    ctx.reset(ggml_init({rt.graph_meta_size, rt.graph_meta.get(), true}));
    if (ctx) graph = ggml_new_graph_custom(ctx.get(), nodes, false);
  }
};

struct EncoderGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;  // the encoder's final hidden states [d, positions]
  std::int64_t positions = 0;
};

// The encoder of `frames` mel frames, ending in copies of every decoder layer's cross-attention keys and
// values into the runtime's own tensors: the decoder's graphs read those and never this graph.
EncoderGraph build_encoder(const WhisperModel& m, const WhisperRuntime& rt, ggml_context* ctx, ggml_cgraph* graph,
                           std::int64_t frames) {
  const auto& c = m.config;
  Net net{m, ctx};
  EncoderGraph e;
  e.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, c.num_mel_bins);
  ggml_set_input(e.input);
  ggml_tensor* x = net.conv(e.input, "model.encoder.conv1", 1);                      // [d, frames]
  x = net.conv(ggml_cont(ctx, ggml_transpose(ctx, x)), "model.encoder.conv2", 2);  // [d, positions]
  e.positions = x->ne[1];
  ggml_tensor* pos = m.model.encoder_positions;
  x = ggml_add(ctx, x, ggml_view_2d(ctx, pos, pos->ne[0], e.positions, pos->nb[1], 0));
  for (std::uint32_t i = 0; i < c.encoder_layers; ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    ggml_tensor* h = net.norm(x, p + ".self_attn_layer_norm");
    ggml_tensor* q = net.linear(h, p + ".self_attn.q_proj");
    ggml_tensor* k = net.linear(h, p + ".self_attn.k_proj", false);
    ggml_tensor* v = net.linear(h, p + ".self_attn.v_proj");
    ggml_tensor* a = net.attend_fused(q, k, v, c.encoder_attention_heads);
    x = ggml_add(ctx, x, net.linear(a, p + ".self_attn.out_proj"));
    x = ggml_add(ctx, x, net.mlp(net.norm(x, p + ".final_layer_norm"), p));
  }
  e.output = net.norm(x, "model.encoder.layer_norm");
  ggml_set_output(e.output);
  ggml_build_forward_expand(graph, e.output);
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i) + ".encoder_attn";
    ggml_tensor* k = net.linear(e.output, p + ".k_proj", false);
    ggml_tensor* ck = rt.cross_k[i];
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, ck, ck->ne[0], e.positions, ck->nb[1], 0)));
    ggml_build_forward_expand(graph, net.store_values(net.linear(e.output, p + ".v_proj"), rt.cross_v[i], 0));
  }
  return e;
}

struct DecoderGraph {
  ggml_tensor* ids = nullptr;
  ggml_tensor* pos = nullptr;
  ggml_tensor* hidden = nullptr;  // final hidden states of the new tokens [d, n]
  ggml_tensor* logits = nullptr;  // of the last new token [vocab, 1]
};

// The decoder over `n` new tokens at positions past .. past + n − 1: their self-attention keys and values
// are written into the runtime's cache after the `past` cached ones, and every token attends to the
// cache up to itself and to the segment's cross-attention keys and values.
DecoderGraph build_decoder(const WhisperModel& m, const WhisperRuntime& rt, ggml_context* ctx, ggml_cgraph* graph, std::int64_t n,
                           std::int64_t past, std::int64_t cross_len) {
  const auto& c = m.config;
  const std::uint32_t heads = c.decoder_attention_heads;
  const std::int64_t d = c.d_model, total = past + n;
  Net net{m, ctx};
  DecoderGraph g;
  g.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_set_input(g.ids);
  ggml_set_input(g.pos);
  ggml_tensor* embed = net.w("model.decoder.embed_tokens.weight");
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, embed, g.ids), ggml_get_rows(ctx, net.w("model.decoder.embed_positions.weight"), g.pos));
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    ggml_tensor* h = net.norm(x, p + ".self_attn_layer_norm");
    ggml_tensor* q = net.linear(h, p + ".self_attn.q_proj");
    ggml_tensor* k = net.linear(h, p + ".self_attn.k_proj", false);
    ggml_tensor* v = net.linear(h, p + ".self_attn.v_proj");
    ggml_tensor* sk = rt.self_k[i];
    // The new keys and values go into the cache first; the graph runs its nodes in this order.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, sk, d, n, sk->nb[1], static_cast<std::size_t>(past) * sk->nb[1])));
    ggml_build_forward_expand(graph, net.store_values(v, rt.self_v[i], past));
    ggml_tensor* keys = ggml_view_2d(ctx, sk, d, total, sk->nb[1], 0);
    ggml_tensor* values = net.cached_values(rt.self_v[i], total);
    x = ggml_add(ctx, x, net.linear(net.attend(q, keys, values, heads, static_cast<int>(past)), p + ".self_attn.out_proj"));
    ggml_tensor* cq = net.linear(net.norm(x, p + ".encoder_attn_layer_norm"), p + ".encoder_attn.q_proj");
    ggml_tensor* ck = ggml_view_2d(ctx, rt.cross_k[i], d, cross_len, rt.cross_k[i]->nb[1], 0);
    x = ggml_add(ctx, x, net.linear(net.attend(cq, ck, net.cached_values(rt.cross_v[i], cross_len), heads, std::nullopt),
                                    p + ".encoder_attn.out_proj"));
    x = ggml_add(ctx, x, net.mlp(net.norm(x, p + ".final_layer_norm"), p));
  }
  g.hidden = net.norm(x, "model.decoder.layer_norm");
  ggml_tensor* last = ggml_view_2d(ctx, g.hidden, d, 1, g.hidden->nb[1], static_cast<std::size_t>(n - 1) * g.hidden->nb[1]);
  g.logits = ggml_mul_mat(ctx, embed, last);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  return g;
}

int64_t segment_frames_max(const WhisperConfig& c) {
  return std::min<std::int64_t>(kSegment, 2 * static_cast<std::int64_t>(c.max_source_positions));
}

Status run_encoder(const WhisperModel& m, WhisperRuntime& rt, const std::vector<float>& mel, std::int64_t frames,
                   std::vector<float>* features, int* threads_used) {
  if (frames > 2 * static_cast<std::int64_t>(m.config.max_source_positions))
    return fail("the segment has " + std::to_string((frames + 1) / 2) + " positions, the model " +
                std::to_string(m.config.max_source_positions));
  GraphBuild b(rt, graph_nodes(m.config));
  if (!b.graph) return fail("cannot build the encoder graph");
  auto e = build_encoder(m, rt, b.ctx.get(), b.graph, frames);
  if (!ggml_gallocr_alloc_graph(rt.encoder_alloc.get(), b.graph)) return fail("cannot allocate the encoder's buffers");
  advise_huge_pages(e.input->buffer);
  ggml_backend_tensor_set(e.input, mel.data(), 0, mel.size() * sizeof(float));
  const int threads = pass_threads(m.threads.load(std::memory_order_relaxed));
  if (threads_used) *threads_used = threads;
  stillwend::cpu_backend::set_threads(rt.backend.get(), threads);
  if (ggml_backend_graph_compute(rt.backend.get(), b.graph) != GGML_STATUS_SUCCESS) return fail("the computation failed");
  rt.cross_len = e.positions;
  rt.cached = 0;
  if (features) {
    features->resize(static_cast<std::size_t>(ggml_nelements(e.output)));
    ggml_backend_tensor_get(e.output, features->data(), 0, features->size() * sizeof(float));
  }
  return {};
}

// One decoding step over the tokens not yet in the cache (the whole sequence after a reset). Each
// failure carries its own sentence.
Result<std::vector<float>> run_decoder_step(const WhisperModel& m, WhisperRuntime& rt, const std::vector<std::uint32_t>& tokens,
                                            bool reset) {
  const auto& c = m.config;
  if (reset) rt.cached = 0;
  const auto past = rt.cached;
  const auto n = static_cast<std::int64_t>(tokens.size()) - past;
  if (n <= 0) return fail("cannot take the last position of an empty sequence");
  if (static_cast<std::int64_t>(tokens.size()) > static_cast<std::int64_t>(c.max_target_positions))
    return fail("Whisper token tensor error: " + std::to_string(tokens.size()) + " tokens exceed the decoder's " +
                std::to_string(c.max_target_positions) + " positions");
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n)), positions(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t id = tokens[static_cast<std::size_t>(past + i)];
    if (id >= c.vocab_size)
      return fail("Whisper token tensor error: token id " + std::to_string(id) + " lies outside the vocabulary of " +
                  std::to_string(c.vocab_size));
    ids[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(id);
    positions[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(past + i);
  }
  GraphBuild b(rt, graph_nodes(c));
  if (!b.graph) return fail("Whisper decoder error: cannot build the decoder graph");
  auto g = build_decoder(m, rt, b.ctx.get(), b.graph, n, past, rt.cross_len);
  if (g.hidden->ne[0] != c.d_model || g.hidden->ne[1] != n || g.hidden->ne[2] != 1 || g.hidden->ne[3] != 1)
    return fail("Whisper decoder dims error: the decoder's answer has shape [" + std::to_string(g.hidden->ne[1]) + ", " +
                std::to_string(g.hidden->ne[0]) + "], expected [" + std::to_string(n) + ", " + std::to_string(c.d_model) + "]");
  if (g.logits->ne[0] != c.vocab_size)
    return fail("Whisper logits error: the projection gives " + std::to_string(g.logits->ne[0]) + " values, expected " +
                std::to_string(c.vocab_size));
  if (ggml_n_dims(g.logits) != 1)
    return fail("Whisper logits read error: the logits have " + std::to_string(ggml_n_dims(g.logits)) + " axes, expected 1");
  if (!ggml_gallocr_alloc_graph(rt.decoder_alloc.get(), b.graph)) return fail("Whisper decoder error: cannot allocate the decoder's buffers");
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.pos, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  stillwend::cpu_backend::set_threads(rt.backend.get(), pass_threads(m.decoder_threads.load(std::memory_order_relaxed)));
  if (ggml_backend_graph_compute(rt.backend.get(), b.graph) != GGML_STATUS_SUCCESS) return fail("Whisper decoder error: the computation failed");
  rt.cached = past + n;
  std::vector<float> logits(static_cast<std::size_t>(g.logits->ne[0]));
  if (ggml_nelements(m.suppress_mask) != g.logits->ne[0])
    return fail("Whisper suppress add error: " + std::to_string(logits.size()) + " logits and " +
                std::to_string(ggml_nelements(m.suppress_mask)) + " mask entries");
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  const float* mask = static_cast<const float*>(m.suppress_mask->data);
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] += mask[i];
  return logits;
}

}  // namespace

MelFrames whisper_mel_frames(std::size_t n) {
  std::size_t content = n / kHop;
  std::size_t total = (content + kUnit - 1) / kUnit * kUnit + kUnit;
  return {total, std::min(total, std::max<std::size_t>(content, 1))};
}

std::vector<std::pair<std::size_t, std::size_t>> whisper_segments(const MelFrames& f) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t s = 0; s < f.content;) {
    std::size_t len = std::min(f.total - s, kSegment);
    out.emplace_back(s, len);
    s += len;
  }
  return out;
}

std::vector<float> whisper_log_mel(std::span<const float> samples, std::span<const float> filters, std::uint32_t bins) {
  const std::size_t frames = whisper_mel_frames(samples.size()).total;
  std::vector<float> out(static_cast<std::size_t>(bins) * frames);
  std::vector<float> window(kWindow), cosines(kWindow * kMelBins), sines(kWindow * kMelBins);
  for (std::size_t i = 0; i < kWindow; ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow));
  for (std::size_t k = 0; k < static_cast<std::size_t>(kMelBins); ++k)
    for (std::size_t i = 0; i < kWindow; ++i) {
      double a = 2.0 * std::numbers::pi * static_cast<double>((k * i) % kWindow) / kWindow;
      cosines[k * kWindow + i] = static_cast<float>(std::cos(a));
      sines[k * kWindow + i] = static_cast<float>(std::sin(a));
    }
  auto work = [&](std::size_t first, std::size_t step) {
    std::vector<float> frame(kWindow), power(kMelBins);
    for (std::size_t f = first; f < frames; f += step) {
      for (std::size_t i = 0; i < kWindow; ++i) {
        std::size_t at = f * kHop + i;
        frame[i] = at < samples.size() ? samples[at] * window[i] : 0.0f;
      }
      for (std::size_t k = 0; k < static_cast<std::size_t>(kMelBins); ++k) {
        float re = 0, im = 0;
        const float* cs = &cosines[k * kWindow];
        const float* sn = &sines[k * kWindow];
        for (std::size_t i = 0; i < kWindow; ++i) {
          re += frame[i] * cs[i];
          im -= frame[i] * sn[i];
        }
        power[k] = re * re + im * im;
      }
      for (std::uint32_t m = 0; m < bins; ++m) {
        float e = 0;
        const float* w = &filters[static_cast<std::size_t>(m) * kMelBins];
        for (int k = 0; k < kMelBins; ++k) e += w[k] * power[k];
        out[static_cast<std::size_t>(m) * frames + f] = std::log10(std::max(e, 1e-10f));
      }
    }
  };
  const int workers = worker_count();
  std::vector<std::jthread> threads;
  for (int t = 1; t < workers; ++t) threads.emplace_back(work, static_cast<std::size_t>(t), static_cast<std::size_t>(workers));
  work(0, static_cast<std::size_t>(workers));
  threads.clear();
  float top = *std::max_element(out.begin(), out.end());
  for (float& v : out) v = std::max(v, top - 8.0f) / 4.0f + 1.0f;
  return out;
}

std::size_t whisper_argmax(std::span<const float> logits) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (total_order_key(logits[i]) >= total_order_key(logits[best])) best = i;
  return best;
}

bool whisper_repeats(std::span<const std::uint32_t> t) {
  const std::size_t g = t.size();
  for (std::size_t k = 1; k <= 6; ++k) {
    if (g < 4 * k) continue;
    bool equal = true;
    for (std::size_t b = 1; b < 4 && equal; ++b)
      equal = std::equal(t.end() - static_cast<std::ptrdiff_t>(k), t.end(), t.end() - static_cast<std::ptrdiff_t>((b + 1) * k));
    if (equal) return true;
  }
  return false;
}

Result<WhisperRuntimePtr> whisper_make_runtime(const WhisperModel& m) {
  const auto& c = m.config;
  auto made = std::make_unique<WhisperRuntime>();
  auto& rt = *made;
  rt.backend.reset(stillwend::cpu_backend::init());
  if (!rt.backend) return fail("cannot start the CPU backend");
  const std::int64_t d = c.d_model, heads = c.decoder_attention_heads, hd = d / heads;
  if (!rt.state.init(4 * static_cast<std::size_t>(c.decoder_layers) + 1)) return fail("cannot allocate the decoder's state table");
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    ggml_context* ctx = rt.state.ctx.get();
    rt.cross_k.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, c.max_source_positions));
    rt.cross_v.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.max_source_positions, hd, heads));
    rt.self_k.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, c.max_target_positions));
    rt.self_v.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.max_target_positions, hd, heads));
  }
  const std::size_t state_bytes =
      static_cast<std::size_t>(c.decoder_layers) * 2 * sizeof(float) * static_cast<std::size_t>(d) * (c.max_source_positions + c.max_target_positions);
  if (c.decoder_layers && !rt.state.allocate())
    return fail("cannot allocate " + std::to_string(state_bytes >> 20) + " MiB for the decoder's keys and values");
  const std::size_t nodes = graph_nodes(c);
  rt.graph_meta_size = ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false);
  rt.graph_meta.reset(new (std::nothrow) std::uint8_t[rt.graph_meta_size]);
  if (!rt.graph_meta) return fail("cannot allocate the graph table");
  // Work buffers sized for the longest segment and the longest token sequence, reused by every run.
  rt.encoder_alloc.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  rt.decoder_alloc.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  if (!rt.encoder_alloc || !rt.decoder_alloc) return fail("cannot allocate the work buffers");
  {
    GraphBuild b(rt, nodes);
    if (!b.graph) return fail("cannot build the encoder graph");
    build_encoder(m, rt, b.ctx.get(), b.graph, segment_frames_max(c));
    if (!ggml_gallocr_reserve(rt.encoder_alloc.get(), b.graph)) return fail("cannot allocate the encoder's work buffers");
  }
  if (c.max_target_positions >= 2) {
    GraphBuild b(rt, nodes);
    if (!b.graph) return fail("cannot build the decoder graph");
    build_decoder(m, rt, b.ctx.get(), b.graph, 2, c.max_target_positions - 2, c.max_source_positions);
    if (!ggml_gallocr_reserve(rt.decoder_alloc.get(), b.graph)) return fail("cannot allocate the decoder's work buffers");
  }
  return made;
}

int whisper_default_threads() { return network_threads(); }

void whisper_set_threads(WhisperModel& model, int encoder, int decoder) {
  model.threads = std::max(encoder, 1);
  model.decoder_threads = std::max(decoder, 1);
}
std::pair<int, int> whisper_threads(const WhisperModel& model) { return {model.threads.load(), model.decoder_threads.load()}; }

Result<std::string> transcribe_samples(const WhisperModel& model, std::span<const float> samples, const std::atomic<bool>& stop) {
  return transcribe_samples_traced(model, samples, stop, nullptr);
}

Result<std::string> transcribe_samples_traced(const WhisperModel& model, std::span<const float> samples, const std::atomic<bool>& stop,
                                              WhisperTrace* trace) {
  const auto& c = model.config;
  auto runtime = whisper_make_runtime(model);
  if (!runtime) return fail("Whisper encoder failed: " + runtime.error());
  WhisperRuntime& rt = **runtime;
  const auto frames = whisper_mel_frames(samples.size());
  const auto mel = whisper_log_mel(samples, model.mel_filters, c.num_mel_bins);
  if (trace) trace->mel = mel;
  const std::size_t steps = c.max_target_positions / 2;
  std::string transcript;
  for (const auto& [start, length] : whisper_segments(frames)) {
    if (stop.load(std::memory_order_relaxed)) return fail(kCancelled);
    std::vector<float> segment(static_cast<std::size_t>(c.num_mel_bins) * length);
    for (std::uint32_t m = 0; m < c.num_mel_bins; ++m)
      std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(m * frames.total + start), length,
                  segment.begin() + static_cast<std::ptrdiff_t>(m * length));
    WhisperTrace::Segment* seg = nullptr;
    if (trace) seg = &trace->segments.emplace_back();
    const auto encoder_start = std::chrono::steady_clock::now();
    const double encoder_cpu_start = process_cpu_seconds();
    if (auto e = run_encoder(model, rt, segment, static_cast<std::int64_t>(length), seg ? &seg->features : nullptr,
                             seg ? &seg->encoder_threads : nullptr);
        !e)
      return fail("Whisper encoder failed: " + e.error());
    if (seg) {
      seg->encoder_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - encoder_start).count();
      seg->encoder_cpu_seconds = process_cpu_seconds() - encoder_cpu_start;
    }
    std::vector<std::uint32_t> tokens = {model.sot_token, model.no_timestamps_token};
    const std::size_t prompt = tokens.size();
    for (std::size_t step = 0; step < steps; ++step) {
      if (stop.load(std::memory_order_relaxed)) return fail(kCancelled);
      auto logits = run_decoder_step(model, rt, tokens, step == 0);
      if (!logits) return fail(std::move(logits.error()));
      if (seg) seg->logits.push_back(*logits);
      if (logits->empty()) break;
      auto next = static_cast<std::uint32_t>(whisper_argmax(*logits));
      if (next == model.eot_token || tokens.size() >= c.max_target_positions) break;
      tokens.push_back(next);
      if (whisper_repeats(std::span(tokens).subspan(prompt))) break;
    }
    auto text = std::string(trim_white_space(model.tokenizer.decode(tokens, true)));
    if (seg) {
      seg->tokens = tokens;
      seg->text = text;
    }
    if (!text.empty()) {
      if (!transcript.empty()) transcript += ' ';
      transcript += text;
    }
  }
  return std::string(trim_white_space(transcript));
}

}  // namespace sw
