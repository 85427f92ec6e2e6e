#include "voice/whisper_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "voice/mel_filters.h"
#include "voice/safetensors.h"

namespace sw {

namespace {

void add_linear(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t rows, std::uint64_t cols, bool bias) {
  out.push_back({p + ".weight", {rows, cols}});
  if (bias) out.push_back({p + ".bias", {rows}});
}
void add_norm(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t d) {
  out.push_back({p + ".weight", {d}});
  out.push_back({p + ".bias", {d}});
}
void add_attention(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t d) {
  add_linear(out, p + ".q_proj", d, d, true);
  add_linear(out, p + ".k_proj", d, d, false);
  add_linear(out, p + ".v_proj", d, d, true);
  add_linear(out, p + ".out_proj", d, d, true);
}
void add_mlp(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t d) {
  add_linear(out, p + ".fc1", 4 * d, d, true);
  add_linear(out, p + ".fc2", d, 4 * d, true);
  add_norm(out, p + ".final_layer_norm", d);
}

std::string shape_text(const std::vector<std::uint64_t>& s) {
  std::string t = "[";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

std::vector<std::uint64_t> ggml_shape(const ggml_tensor* t) {
  int n = ggml_n_dims(t);
  std::vector<std::uint64_t> s;
  for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<std::uint64_t>(t->ne[k]));
  return s;
}

bool same_shape(const ggml_tensor* t, const std::vector<std::uint64_t>& want) {
  if (want.size() > GGML_MAX_DIMS) return false;
  for (int k = 0; k < GGML_MAX_DIMS; ++k) {
    std::uint64_t expect = k < static_cast<int>(want.size()) ? want[want.size() - 1 - k] : 1;
    if (static_cast<std::uint64_t>(t->ne[k]) != expect) return false;
  }
  return true;
}

Status check_dimensions(const WhisperConfig& c) {
  if (c.d_model == 0) return fail("d_model must be positive");
  if (c.encoder_attention_heads == 0 || c.d_model % c.encoder_attention_heads != 0)
    return fail("d_model is not divisible by encoder_attention_heads");
  if (c.decoder_attention_heads == 0 || c.d_model % c.decoder_attention_heads != 0)
    return fail("d_model is not divisible by decoder_attention_heads");
  return {};
}

GgmlContextPtr new_context(std::size_t data_bytes, std::size_t tensors) {
  ggml_init_params params{};
  params.mem_size = data_bytes + tensors * (ggml_tensor_overhead() + GGML_MEM_ALIGN) + 1024;
  params.mem_buffer = nullptr;
  params.no_alloc = false;
  return GgmlContextPtr(ggml_init(params));
}

ggml_tensor* new_f32(ggml_context* ctx, const std::vector<std::uint64_t>& shape) {
  std::int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  for (std::size_t k = 0; k < shape.size(); ++k) ne[k] = static_cast<std::int64_t>(shape[shape.size() - 1 - k]);
  return ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(shape.size()), ne);
}

// The encoder's position table: sines then cosines of position × 10000^(−i / (d/2 − 1)).
Status add_encoder_positions(WhisperWeights& w, const WhisperConfig& c) {
  const std::uint64_t rows = c.max_source_positions, cols = c.d_model;
  w.extra = new_context(rows * cols * sizeof(float), 1);
  if (!w.extra) return fail("cannot allocate the encoder position table");
  w.encoder_positions = new_f32(w.extra.get(), {rows, cols});
  float* data = static_cast<float*>(w.encoder_positions->data);
  const std::uint64_t half = cols / 2;
  const double step = half > 1 ? std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    for (std::uint64_t i = 0; i < half; ++i) {
      double t = static_cast<double>(p) * std::exp(-step * static_cast<double>(i));
      data[p * cols + i] = static_cast<float>(std::sin(t));
      data[p * cols + half + i] = static_cast<float>(std::cos(t));
    }
    if (cols % 2) data[p * cols + cols - 1] = 0.0f;
  }
  return {};
}

Status build_quantized(WhisperWeights& w, const WhisperConfig& c) {
  if (auto d = check_dimensions(c); !d) return d;
  for (const auto& want : whisper_tensor_shapes(c)) {
    ggml_tensor* t = ggml_get_tensor(w.ctx.get(), want.name.c_str());
    if (!t) return fail("cannot find tensor " + want.name);
    if (!same_shape(t, want.shape))
      return fail("shape mismatch for " + want.name + ", got " + shape_text(ggml_shape(t)) + ", expected " + shape_text(want.shape));
    w.tensors[want.name] = t;
  }
  return add_encoder_positions(w, c);
}

Result<WhisperWeights> read_gguf(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(os_error_text(errno));
  char magic[4] = {};
  std::size_t got = std::fread(magic, 1, 4, f);
  std::fclose(f);
  if (got != 4 || std::memcmp(magic, "GGUF", 4) != 0) return fail("not a GGUF file (bad magic)");
  WhisperWeights w;
  w.kind = WhisperModelKind::Quantized;
  ggml_context* ctx = nullptr;
  gguf_init_params params{};
  params.no_alloc = false;
  params.ctx = &ctx;
  w.gguf.reset(gguf_init_from_file(path.c_str(), params));
  w.ctx.reset(ctx);
  if (!w.gguf || !w.ctx) return fail("malformed GGUF file");
  return w;
}

Result<WhisperWeights> build_full(const MappedFile& file, const SafetensorsHeader& h, const WhisperConfig& c) {
  if (auto d = check_dimensions(c); !d) return fail(std::move(d.error()));
  std::unordered_map<std::string_view, const SafetensorsTensor*> by_name;
  for (const auto& t : h.tensors) by_name[t.name] = &t;
  auto wanted = whisper_tensor_shapes(c);
  std::size_t bytes = 0;
  std::vector<const SafetensorsTensor*> found;
  for (const auto& want : wanted) {
    auto it = by_name.find(want.name);
    if (it == by_name.end()) return fail("cannot find tensor " + want.name);
    if (it->second->shape != want.shape)
      return fail("shape mismatch for " + want.name + ", got " + shape_text(it->second->shape) + ", expected " + shape_text(want.shape));
    if (want.shape.size() > GGML_MAX_DIMS) return fail("tensor " + want.name + " has too many dimensions");
    found.push_back(it->second);
    bytes += safetensors_element_count(*it->second) * sizeof(float);
  }
  WhisperWeights w;
  w.kind = WhisperModelKind::Full;
  w.ctx = new_context(bytes, wanted.size());
  if (!w.ctx) return fail("cannot allocate the model's tensors");
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    ggml_tensor* t = new_f32(w.ctx.get(), wanted[i].shape);
    ggml_set_name(t, wanted[i].name.c_str());
    std::span<float> out(static_cast<float*>(t->data), static_cast<std::size_t>(ggml_nelements(t)));
    if (auto r = safetensors_read_f32(file.bytes(), h, *found[i], out); !r) return fail(std::move(r.error()));
    w.tensors[wanted[i].name] = t;
  }
  if (auto p = add_encoder_positions(w, c); !p) return fail(std::move(p.error()));
  return w;
}

Result<WhisperWeights> load_weights(VoiceProfile profile, const std::filesystem::path& path, const WhisperConfig& c) {
  if (profile == VoiceProfile::TinyEn) {
    auto w = read_gguf(path);
    if (!w) return fail("Failed to load quantized Whisper GGUF: " + w.error());
    if (auto b = build_quantized(*w, c); !b) return fail("Failed to initialize quantized Whisper model: " + b.error());
    return w;
  }
  // The map lives only while the model is built: the model keeps its own converted copies.
  auto file = MappedFile::open(path.string());
  if (!file) return fail("Failed to load Distil-Whisper safetensors: " + file.error());
  auto header = parse_safetensors_header(file->bytes());
  if (!header) return fail("Failed to load Distil-Whisper safetensors: " + header.error());
  auto w = build_full(*file, *header, c);
  if (!w) return fail("Failed to initialize Distil-Whisper model: " + w.error());
  return w;
}

}  // namespace

void WhisperModelDeleter::operator()(WhisperModel* m) const { delete m; }
VoiceProfile whisper_model_profile(const WhisperModel& m) { return m.profile; }

std::vector<WhisperTensorShape> whisper_tensor_shapes(const WhisperConfig& c) {
  const std::uint64_t d = c.d_model;
  std::vector<WhisperTensorShape> out;
  out.push_back({"model.encoder.conv1.weight", {d, c.num_mel_bins, 3}});
  out.push_back({"model.encoder.conv1.bias", {d}});
  out.push_back({"model.encoder.conv2.weight", {d, d, 3}});
  out.push_back({"model.encoder.conv2.bias", {d}});
  for (std::uint32_t i = 0; i < c.encoder_layers; ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    add_attention(out, p + ".self_attn", d);
    add_norm(out, p + ".self_attn_layer_norm", d);
    add_mlp(out, p, d);
  }
  add_norm(out, "model.encoder.layer_norm", d);
  out.push_back({"model.decoder.embed_tokens.weight", {c.vocab_size, d}});
  out.push_back({"model.decoder.embed_positions.weight", {c.max_target_positions, d}});
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    add_attention(out, p + ".self_attn", d);
    add_norm(out, p + ".self_attn_layer_norm", d);
    add_attention(out, p + ".encoder_attn", d);
    add_norm(out, p + ".encoder_attn_layer_norm", d);
    add_mlp(out, p, d);
  }
  add_norm(out, "model.decoder.layer_norm", d);
  return out;
}

Result<WhisperModelPtr> load_whisper_model(VoiceProfile profile, const std::filesystem::path& weights,
                                           const std::filesystem::path& tokenizer) {
  return load_whisper_model_with_config(profile, whisper_config_text(profile), weights, tokenizer);
}

Result<WhisperModelPtr> load_whisper_model_with_config(VoiceProfile profile, std::string_view config_text,
                                                       const std::filesystem::path& weights_path,
                                                       const std::filesystem::path& tokenizer_path) {
  auto config = parse_whisper_config(config_text);
  if (!config) return fail("Invalid Whisper config JSON: " + config.error());
  auto tokenizer = WhisperTokenizer::from_file(tokenizer_path.string());
  if (!tokenizer) return fail("Failed to load Whisper tokenizer: " + tokenizer.error());
  auto weights = load_weights(profile, weights_path, *config);
  if (!weights) return fail(std::move(weights.error()));
  WhisperModelPtr m(new WhisperModel);
  m->profile = profile;
  m->model = std::move(*weights);
  m->tokenizer = std::move(*tokenizer);
  m->config = std::move(*config);
  m->mel_filters = whisper_mel_filters(m->config.num_mel_bins);
  const std::uint32_t vocab = m->config.vocab_size;
  m->mask_ctx = new_context(static_cast<std::size_t>(vocab) * sizeof(float), 1);
  if (!m->mask_ctx) return fail("Failed to build suppress_tokens tensor: cannot allocate " + std::to_string(vocab) + " values");
  m->suppress_mask = ggml_new_tensor_1d(m->mask_ctx.get(), GGML_TYPE_F32, vocab);
  float* mask = static_cast<float*>(m->suppress_mask->data);
  std::fill(mask, mask + vocab, 0.0f);
  for (auto id : m->config.suppress_tokens)
    if (id < vocab) mask[id] = -std::numeric_limits<float>::infinity();
  auto sot = m->tokenizer.token_to_id("<|startoftranscript|>");
  if (!sot) return fail("Missing Whisper SOT token");
  auto eot = m->tokenizer.token_to_id("<|endoftext|>");
  if (!eot) return fail("Missing Whisper EOT token");
  auto nots = m->tokenizer.token_to_id("<|notimestamps|>");
  if (!nots) return fail("Missing Whisper NO_TIMESTAMPS token");
  m->sot_token = *sot;
  m->eot_token = *eot;
  m->no_timestamps_token = *nots;
  return m;
}

}  // namespace sw
