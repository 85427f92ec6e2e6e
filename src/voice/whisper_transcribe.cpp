#include "voice/whisper_transcribe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "voice/mel_filters.h"
#include "voice/whisper_model.h"

namespace sw {

namespace {

constexpr std::size_t kWindow = 400, kHop = 160, kUnit = 1500, kSegment = 3000;
constexpr float kLayerNormEps = 1e-5f;
constexpr const char* kCancelled = "Voice transcription cancelled.";

int worker_count() { return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8)); }
// The tensor library's workers wait for each other by spinning, so they get half the cores at most.
int network_threads() { return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1, 4)); }

// Orders floats as IEEE 754 totalOrder does, as signed integers.
std::int32_t total_order_key(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i < 0 ? i ^ 0x7FFFFFFF : i;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at byte i of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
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
  // Multi-head attention of queries from x over keys k and values v, each [d, T].
  ggml_tensor* attend(ggml_tensor* q_in, ggml_tensor* k, ggml_tensor* v, std::uint32_t heads, bool causal) const {
    const std::int64_t d = q_in->ne[0], hd = d / heads, tq = q_in->ne[1], tk = k->ne[1];
    ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, q_in, hd, heads, tq), 0, 2, 1, 3);
    ggml_tensor* kk = ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, k), hd, heads, tk), 0, 2, 1, 3);
    ggml_tensor* kq = ggml_scale(ctx, ggml_mul_mat(ctx, kk, q), 1.0f / std::sqrt(static_cast<float>(hd)));
    if (causal) kq = ggml_diag_mask_inf(ctx, kq, 0);
    kq = ggml_soft_max(ctx, kq);
    ggml_tensor* vv = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, v), hd, heads, tk), 1, 2, 0, 3));
    ggml_tensor* out = ggml_permute(ctx, ggml_mul_mat(ctx, vv, kq), 0, 2, 1, 3);
    return ggml_reshape_2d(ctx, ggml_cont(ctx, out), d, tq);
  }
  ggml_tensor* self_attention(ggml_tensor* x, const std::string& p, std::uint32_t heads, bool causal) const {
    ggml_tensor* q = linear(x, p + ".q_proj");
    ggml_tensor* k = linear(x, p + ".k_proj", false);
    ggml_tensor* v = linear(x, p + ".v_proj");
    return linear(attend(q, k, v, heads, causal), p + ".out_proj");
  }
  ggml_tensor* mlp(ggml_tensor* x, const std::string& p) const {
    return linear(ggml_gelu_erf(ctx, linear(x, p + ".fc1")), p + ".fc2");
  }
};

struct Graph {
  GgmlContextPtr ctx;
  ggml_cgraph* graph = nullptr;
  explicit Graph(std::size_t nodes) {
    ggml_init_params params{ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
    ctx.reset(ggml_init(params));
    if (ctx) graph = ggml_new_graph_custom(ctx.get(), nodes, false);
  }
};

struct GallocrFree {
  void operator()(ggml_gallocr* g) const { ggml_gallocr_free(g); }
};
using GallocrPtr = std::unique_ptr<ggml_gallocr, GallocrFree>;
struct BackendFree {
  void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendFree>;

// The audio features of one segment: the cross-attention keys and values of every decoder layer,
// computed once and kept in the encoder's buffers while the segment is decoded.
struct Encoded {
  Graph graph{8192};
  GallocrPtr alloc;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> cross;
};

Status run_encoder(const WhisperModel& m, ggml_backend_t backend, const std::vector<float>& mel, std::size_t frames,
                   Encoded& e) {
  const auto& c = m.config;
  if (!e.graph.graph) return fail("cannot allocate the encoder graph");
  Net net{m, e.graph.ctx.get()};
  ggml_context* ctx = net.ctx;
  ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<std::int64_t>(frames), c.num_mel_bins);
  ggml_set_input(input);
  ggml_tensor* x = ggml_conv_1d(ctx, net.w("model.encoder.conv1.weight"), input, 1, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, net.w("model.encoder.conv1.bias"), 1, c.d_model)));
  x = ggml_conv_1d(ctx, net.w("model.encoder.conv2.weight"), x, 2, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, net.w("model.encoder.conv2.bias"), 1, c.d_model)));
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T]
  const std::int64_t positions = x->ne[1];
  if (positions > m.model.encoder_positions->ne[1])
    return fail("the segment has " + std::to_string(positions) + " positions, the model " +
                std::to_string(m.model.encoder_positions->ne[1]));
  ggml_tensor* pos = m.model.encoder_positions;
  x = ggml_add(ctx, x, ggml_view_2d(ctx, pos, pos->ne[0], positions, pos->nb[1], 0));
  for (std::uint32_t i = 0; i < c.encoder_layers; ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    x = ggml_add(ctx, x, net.self_attention(net.norm(x, p + ".self_attn_layer_norm"), p + ".self_attn", c.encoder_attention_heads, false));
    x = ggml_add(ctx, x, net.mlp(net.norm(x, p + ".final_layer_norm"), p));
  }
  x = net.norm(x, "model.encoder.layer_norm");
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i) + ".encoder_attn";
    ggml_tensor* k = net.linear(x, p + ".k_proj", false);
    ggml_tensor* v = net.linear(x, p + ".v_proj");
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(e.graph.graph, k);
    ggml_build_forward_expand(e.graph.graph, v);
    e.cross.emplace_back(k, v);
  }
  e.alloc.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  if (!e.alloc || !ggml_gallocr_alloc_graph(e.alloc.get(), e.graph.graph)) return fail("cannot allocate the encoder's buffers");
  ggml_backend_tensor_set(input, mel.data(), 0, mel.size() * sizeof(float));
  if (ggml_backend_graph_compute(backend, e.graph.graph) != GGML_STATUS_SUCCESS) return fail("the computation failed");
  return {};
}

Result<std::vector<float>> run_decoder(const WhisperModel& m, ggml_backend_t backend, const Encoded& e,
                                       const std::vector<std::uint32_t>& tokens) {
  const auto& c = m.config;
  Graph g(4096);
  if (!g.graph) return fail("cannot allocate the decoder graph");
  Net net{m, g.ctx.get()};
  ggml_context* ctx = net.ctx;
  const auto n = static_cast<std::int64_t>(tokens.size());
  ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_set_input(ids);
  ggml_set_input(pos);
  ggml_tensor* embed = net.w("model.decoder.embed_tokens.weight");
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, embed, ids), ggml_get_rows(ctx, net.w("model.decoder.embed_positions.weight"), pos));
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    x = ggml_add(ctx, x, net.self_attention(net.norm(x, p + ".self_attn_layer_norm"), p + ".self_attn", c.decoder_attention_heads, true));
    ggml_tensor* q = net.linear(net.norm(x, p + ".encoder_attn_layer_norm"), p + ".encoder_attn.q_proj");
    ggml_tensor* cross = net.attend(q, e.cross[i].first, e.cross[i].second, c.decoder_attention_heads, false);
    x = ggml_add(ctx, x, net.linear(cross, p + ".encoder_attn.out_proj"));
    x = ggml_add(ctx, x, net.mlp(net.norm(x, p + ".final_layer_norm"), p));
  }
  x = net.norm(x, "model.decoder.layer_norm");
  ggml_tensor* last = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<std::size_t>(n - 1) * x->nb[1]);
  ggml_tensor* logits = ggml_add(ctx, ggml_reshape_1d(ctx, ggml_mul_mat(ctx, embed, last), embed->ne[1]), m.suppress_mask);
  ggml_set_output(logits);
  ggml_build_forward_expand(g.graph, logits);
  GallocrPtr alloc(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  if (!alloc || !ggml_gallocr_alloc_graph(alloc.get(), g.graph)) return fail("cannot allocate the decoder's buffers");
  std::vector<std::int32_t> id_values(tokens.begin(), tokens.end()), pos_values(tokens.size());
  for (std::size_t i = 0; i < pos_values.size(); ++i) pos_values[i] = static_cast<std::int32_t>(i);
  ggml_backend_tensor_set(ids, id_values.data(), 0, id_values.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(pos, pos_values.data(), 0, pos_values.size() * sizeof(std::int32_t));
  if (ggml_backend_graph_compute(backend, g.graph) != GGML_STATUS_SUCCESS) return fail("the computation failed");
  std::vector<float> out(static_cast<std::size_t>(ggml_nelements(logits)));
  ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
  return out;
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

std::string trim_unicode_space(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    auto [cp, len] = code_point_at(s, begin);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Scan forward for the end of the last non-space code point.
  std::size_t last = begin;
  for (std::size_t i = begin; i < end;) {
    auto [cp, len] = code_point_at(s, i);
    i += len;
    if (!is_space(cp)) last = i;
  }
  return std::string(s.substr(begin, last - begin));
}

Result<std::string> transcribe_samples(WhisperModel& model, std::span<const float> samples, const std::atomic<bool>& stop) {
  const auto& c = model.config;
  const auto frames = whisper_mel_frames(samples.size());
  const auto mel = whisper_log_mel(samples, model.mel_filters, c.num_mel_bins);
  BackendPtr backend(ggml_backend_cpu_init());
  if (!backend) return fail("Whisper encoder failed: the CPU backend could not start");
  ggml_backend_cpu_set_n_threads(backend.get(), network_threads());
  const std::size_t steps = c.max_target_positions / 2;
  std::string transcript;
  for (const auto& [start, length] : whisper_segments(frames)) {
    if (stop.load(std::memory_order_relaxed)) return fail(kCancelled);
    std::vector<float> segment(static_cast<std::size_t>(c.num_mel_bins) * length);
    for (std::uint32_t m = 0; m < c.num_mel_bins; ++m)
      std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(m * frames.total + start), length,
                  segment.begin() + static_cast<std::ptrdiff_t>(m * length));
    Encoded encoded;
    if (auto e = run_encoder(model, backend.get(), segment, length, encoded); !e) return fail("Whisper encoder failed: " + e.error());
    std::vector<std::uint32_t> tokens = {model.sot_token, model.no_timestamps_token};
    const std::size_t prompt = tokens.size();
    for (std::size_t step = 0; step < steps; ++step) {
      if (stop.load(std::memory_order_relaxed)) return fail(kCancelled);
      auto logits = run_decoder(model, backend.get(), encoded, tokens);
      if (!logits) return fail("Whisper decoder error: " + logits.error());
      if (logits->empty()) break;
      auto next = static_cast<std::uint32_t>(whisper_argmax(*logits));
      if (next == model.eot_token || tokens.size() >= c.max_target_positions) break;
      tokens.push_back(next);
      if (whisper_repeats(std::span(tokens).subspan(prompt))) break;
    }
    auto text = trim_unicode_space(model.tokenizer.decode(tokens, true));
    if (!text.empty()) {
      if (!transcript.empty()) transcript += ' ';
      transcript += text;
    }
  }
  return trim_unicode_space(transcript);
}

}  // namespace sw
