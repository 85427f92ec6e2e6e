/*
 * Builds a ready Whisper model from a configuration text, a tokenizer file and a weights file. The
 * configuration alone decides which tensors must exist and in what shape; the weights file is
 * checked against that list before memory for the data is taken. Tensors are then described in an
 * arena, given memory in one allocation and filled, and this order is fixed because a tensor has
 * no data pointer until the arena is allocated. The tiny profile keeps the stored GGUF types,
 * while the others are converted to 32-bit floats. A trial runtime, the mel filters, the
 * suppression mask and the special token ids complete the model.
 */
#include "voice/whisper_model.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "voice/mel_filters.h"
#include "voice/safetensors.h"
#include "voice/whisper_transcribe.h"

namespace sw {

namespace {

// Shapes are written outermost dimension first, so a weight is outputs by inputs and the bias has
// one value per output row.
void add_linear(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t rows, std::uint64_t cols, bool bias) {
  out.push_back({p + ".weight", {rows, cols}});
  if (bias) out.push_back({p + ".bias", {rows}});
}
void add_norm(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t d) {
  out.push_back({p + ".weight", {d}});
  out.push_back({p + ".bias", {d}});
}
// The key projection alone has no bias, so one attention block adds seven tensors: two each for q,
// v and out, one for k.
void add_attention(std::vector<WhisperTensorShape>& out, const std::string& p, std::uint64_t d) {
  add_linear(out, p + ".q_proj", d, d, true);
  add_linear(out, p + ".k_proj", d, d, false);
  add_linear(out, p + ".v_proj", d, d, true);
  add_linear(out, p + ".out_proj", d, d, true);
}
// The names hang directly on the layer prefix, and the norm that belongs to this block is added
// with it. For d = 384 the fc1 weight is {1536, 384} and the fc2 weight {384, 1536}.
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

// ggml stores the fastest-varying dimension first, so the order is reversed for messages: ne = {3,
// 80, 384, 1} gives [384, 80, 3]. ggml_n_dims ignores trailing ones in ne, so an outermost
// dimension of 1 is not shown; same_shape does the comparison for that reason.
std::vector<std::uint64_t> ggml_shape(const ggml_tensor* t) {
  int n = ggml_n_dims(t);
  std::vector<std::uint64_t> s;
  for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<std::uint64_t>(t->ne[k]));
  return s;
}

// Compares every ggml dimension, counting those the wanted shape lacks as 1: {384} matches only ne
// = {384, 1, 1, 1}. A shape with more dimensions than ggml has can never match.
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
  // Zero is tested before the remainder, since a remainder by zero is undefined; the configuration
  // may be any text a caller passes in.
  if (c.encoder_attention_heads == 0 || c.d_model % c.encoder_attention_heads != 0)
    return fail("d_model is not divisible by encoder_attention_heads");
  if (c.decoder_attention_heads == 0 || c.d_model % c.decoder_attention_heads != 0)
    return fail("d_model is not divisible by decoder_attention_heads");
  return {};
}

// Reverses an outermost-first shape into ggml's order. The shape must have at most GGML_MAX_DIMS
// entries, or the loop would write past ne; the lists built here have three at most.
ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<std::uint64_t>& shape) {
  std::int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  for (std::size_t k = 0; k < shape.size(); ++k) ne[k] = static_cast<std::int64_t>(shape[shape.size() - 1 - k]);
  return ggml_new_tensor(ctx, type, static_cast<int>(shape.size()), ne);
}

std::string bytes_text(std::size_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// The encoder's position table: sines then cosines of position × 10000^(−i / (d/2 − 1)).
void fill_encoder_positions(ggml_tensor* t) {
  // Each row is one position and each column one part of its d_model-wide vector. The tensor must
  // already have its memory, because the values are written straight through data.
  const auto cols = static_cast<std::uint64_t>(t->ne[0]), rows = static_cast<std::uint64_t>(t->ne[1]);
  float* data = static_cast<float*>(t->data);
  const std::uint64_t half = cols / 2;
  // A half of 1 would divide by zero, so it takes a step of 0. With 1024 columns half is 512, and
  // the step brings the factor from 1 at i = 0 down to 1/10000 at i = 511.
  const double step = half > 1 ? std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    for (std::uint64_t i = 0; i < half; ++i) {
      double a = static_cast<double>(p) * std::exp(-step * static_cast<double>(i));
      data[p * cols + i] = static_cast<float>(std::sin(a));
      data[p * cols + half + i] = static_cast<float>(std::cos(a));
    }
    // An odd width leaves one column the loop does not reach: with 5 columns the sines take 0 and
    // 1, the cosines 2 and 3, and column 4 is cleared here.
    if (cols % 2) data[p * cols + cols - 1] = 0.0f;
  }
}

// Which stored types each tensor of the quantized model may have, so that every operation the network
// runs on it is one the tensor library supports: vectors are added and multiplied as 32-bit floats, the
// convolution kernels are multiplied as floats, and matrices may be quantized.
bool allowed_quantized_type(const WhisperTensorShape& want, ggml_type type) {
  // The rank of the wanted shape tells the tensor's role: one dimension for biases and norms,
  // three for the convolution kernels, two for the matrices handled by the switch.
  if (want.shape.size() == 1) return type == GGML_TYPE_F32;
  if (want.shape.size() == 3) return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
  switch (type) {
    case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_BF16:
    case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
      return true;
    default:
      return false;
  }
}

// A GGUF file's table of tensors, read without their data.
struct GgufFile {
  // The first context knows where each tensor's data lies, the second its shape and type; a tensor
  // is found in both by its name.
  GgufContextPtr gguf;
  GgmlContextPtr meta;
  std::uint64_t file_size = 0;
};

// Reads the magic by itself first, so that a file of another format gets its own message instead
// of the general one for a malformed GGUF. That handle is closed before the library opens the path
// again.
Result<GgufFile> read_gguf(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(os_error_text(errno));
  char magic[4] = {};
  std::size_t got = std::fread(magic, 1, 4, f);
  std::fclose(f);
  if (got != 4 || std::memcmp(magic, "GGUF", 4) != 0) return fail("not a GGUF file (bad magic)");
  std::error_code ec;
  GgufFile g;
  g.file_size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  ggml_context* meta = nullptr;
  gguf_init_params params{};
  // With no_alloc the library builds only tensor descriptions in the second context and leaves the
  // weights on disk.
  params.no_alloc = true;
  params.ctx = &meta;
  g.gguf.reset(gguf_init_from_file(path.c_str(), params));
  // Taken over before either pointer is tested, so whatever a failed read left behind is released
  // on return.
  g.meta.reset(meta);
  if (!g.gguf || !g.meta) return fail("malformed GGUF file");
  const std::uint64_t base = gguf_get_data_offset(g.gguf.get());
  for (std::int64_t i = 0; i < gguf_get_n_tensors(g.gguf.get()); ++i) {
    const char* name = gguf_get_tensor_name(g.gguf.get(), i);
    const ggml_tensor* t = ggml_get_tensor(g.meta.get(), name);
    if (!t) return fail("malformed GGUF file");
    // Stored offsets count from the start of the data section, hence the base. With base 1000,
    // offset 200 and 64 bytes the end is 1264, so a file cut to 1263 bytes is refused here, before
    // the model's memory is requested.
    std::uint64_t end = base + gguf_get_tensor_offset(g.gguf.get(), i) + ggml_nbytes(t);
    if (end > g.file_size) return fail(std::string("data of tensor ") + name + " lies outside the file");
  }
  return g;
}

// Copies the wanted tensors in their stored types; extra tensors in the file are ignored. io_error
// is set only when opening or reading the file fails, and lets load_weights choose between its two
// error prefixes.
Result<WhisperWeights> build_quantized(const std::filesystem::path& path, const GgufFile& g, const WhisperConfig& c,
                                       bool& io_error) {
  if (auto d = check_dimensions(c); !d) return fail(std::move(d.error()));
  auto wanted = whisper_tensor_shapes(c);
  std::vector<std::pair<const ggml_tensor*, std::uint64_t>> found;  // stored tensor, offset in the file
  const std::uint64_t base = gguf_get_data_offset(g.gguf.get());
  for (const auto& want : wanted) {
    const ggml_tensor* t = ggml_get_tensor(g.meta.get(), want.name.c_str());
    if (!t) return fail("cannot find tensor " + want.name);
    if (!same_shape(t, want.shape))
      return fail("shape mismatch for " + want.name + ", got " + shape_text(ggml_shape(t)) + ", expected " + shape_text(want.shape));
    if (!allowed_quantized_type(want, t->type))
      return fail("unsupported type " + std::string(ggml_type_name(t->type)) + " of tensor " + want.name);
    std::int64_t id = gguf_find_tensor(g.gguf.get(), want.name.c_str());
    found.emplace_back(t, base + gguf_get_tensor_offset(g.gguf.get(), id));
  }
  WhisperWeights w;
  w.kind = WhisperModelKind::Quantized;
  // One more than the list, for the encoder position table, which is computed and not read from
  // the file.
  if (!w.arena.init(wanted.size() + 1)) return fail("cannot allocate the model's tensor table");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Copies type and shape but no data, so the new tensor takes exactly as many bytes as the
    // stored one and can be filled by a plain read.
    ggml_tensor* t = ggml_dup_tensor(w.arena.ctx.get(), found[i].first);
    ggml_set_name(t, wanted[i].name.c_str());
    bytes += ggml_nbytes(t);
    w.tensors[wanted[i].name] = t;
  }
  w.encoder_positions = new_tensor(w.arena.ctx.get(), GGML_TYPE_F32, {c.max_source_positions, c.d_model});
  bytes += ggml_nbytes(w.encoder_positions);
  // Comes after the last tensor is described, since memory is given only to tensors already in the
  // context. The byte total serves the error message alone.
  if (!w.arena.allocate()) return fail("cannot allocate " + bytes_text(bytes) + " for the model's tensors");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return io_error = true, fail(os_error_text(errno));
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    ggml_tensor* t = w.tensors[wanted[i].name];
    // found runs parallel to wanted, so index i names the same tensor in both. A short read
    // without a stream error means the file ended early, for instance because it shrank after
    // read_gguf measured it.
    if (fseeko(f.get(), static_cast<off_t>(found[i].second), SEEK_SET) != 0 ||
        std::fread(t->data, 1, ggml_nbytes(t), f.get()) != ggml_nbytes(t))
      return io_error = true, fail(std::ferror(f.get()) ? os_error_text(errno) : "unexpected end of file");
  }
  fill_encoder_positions(w.encoder_positions);
  return w;
}

bool convertible_dtype(SafetensorsDtype d) {
  return d == SafetensorsDtype::F32 || d == SafetensorsDtype::F16 || d == SafetensorsDtype::BF16 || d == SafetensorsDtype::F64;
}

Result<WhisperWeights> build_full(const MappedFile& file, const SafetensorsHeader& h, const WhisperConfig& c) {
  if (auto d = check_dimensions(c); !d) return fail(std::move(d.error()));
  // Keys and pointers refer into the header, which must stay unchanged while this runs. If a name
  // occurs twice, the later entry wins.
  std::unordered_map<std::string_view, const SafetensorsTensor*> by_name;
  for (const auto& t : h.tensors) by_name[t.name] = &t;
  auto wanted = whisper_tensor_shapes(c);
  std::vector<const SafetensorsTensor*> found;
  for (const auto& want : wanted) {
    auto it = by_name.find(want.name);
    if (it == by_name.end()) return fail("cannot find tensor " + want.name);
    // Safetensors shapes are outermost first like the wanted ones, so they compare directly,
    // without the reversal GGUF needs.
    if (it->second->shape != want.shape)
      return fail("shape mismatch for " + want.name + ", got " + shape_text(it->second->shape) + ", expected " + shape_text(want.shape));
    if (!convertible_dtype(it->second->dtype)) return fail("tensor " + want.name + " is not stored as floating point");
    found.push_back(it->second);
  }
  WhisperWeights w;
  w.kind = WhisperModelKind::Full;
  if (!w.arena.init(wanted.size() + 1)) return fail("cannot allocate the model's tensor table");
  std::size_t bytes = 0;
  for (const auto& want : wanted) {
    // Always 32-bit floats, whatever the file holds: a half-precision tensor of 1000 values takes
    // 2000 bytes on disk and 4000 here.
    ggml_tensor* t = new_tensor(w.arena.ctx.get(), GGML_TYPE_F32, want.shape);
    ggml_set_name(t, want.name.c_str());
    bytes += ggml_nbytes(t);
    w.tensors[want.name] = t;
  }
  w.encoder_positions = new_tensor(w.arena.ctx.get(), GGML_TYPE_F32, {c.max_source_positions, c.d_model});
  bytes += ggml_nbytes(w.encoder_positions);
  if (!w.arena.allocate()) return fail("cannot allocate " + bytes_text(bytes) + " for the model's tensors");
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    ggml_tensor* t = w.tensors[wanted[i].name];
    std::span<float> out(static_cast<float*>(t->data), static_cast<std::size_t>(ggml_nelements(t)));
    if (auto r = safetensors_read_f32(file.bytes(), h, *found[i], out); !r) return fail(std::move(r.error()));
  }
  fill_encoder_positions(w.encoder_positions);
  return w;
}

// The profile alone picks the file format; the file's name and content are not consulted for that
// choice.
Result<WhisperWeights> load_weights(VoiceProfile profile, const std::filesystem::path& path, const WhisperConfig& c) {
  if (profile == VoiceProfile::TinyEn) {
    auto g = read_gguf(path);
    if (!g) return fail("Failed to load quantized Whisper GGUF: " + g.error());
    bool io_error = false;
    auto w = build_quantized(path, *g, c, io_error);
    if (!w) return fail((io_error ? "Failed to load quantized Whisper GGUF: " : "Failed to initialize quantized Whisper model: ") + w.error());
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

// Makes room for the descriptions of the given number of tensors, not for their data: the last
// argument of ggml_init turns data allocation off. The caller must count every tensor it will
// create. A failed allocation returns false instead of throwing.
bool TensorArena::init(std::size_t tensors) {
  const std::size_t size = tensors * ggml_tensor_overhead() + GGML_MEM_ALIGN;
  meta.reset(new (std::nothrow) std::uint8_t[size]);
  if (!meta) return false;
  ctx.reset(ggml_init({size, meta.get(), true}));
  return ctx != nullptr;
}

// Gives all tensors of the context one shared CPU buffer and sets their data pointers, so it
// belongs between creating the last tensor and writing the first value.
bool TensorArena::allocate() {
  buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()));
  return buffer != nullptr;
}

namespace {
void free_whisper_model(WhisperModel* m) { delete m; }
}  // namespace

VoiceProfile whisper_model_profile(const WhisperModel& m) { return m.profile; }

// The one list both builders check against and allocate from. For the tiny configuration it has
// 166 entries: 4 for the convolutions, 4 × 15 for the encoder layers, 4 × 24 for the decoder
// layers, 2 for the embeddings and 2 for each of the two closing norms.
std::vector<WhisperTensorShape> whisper_tensor_shapes(const WhisperConfig& c) {
  const std::uint64_t d = c.d_model;
  std::vector<WhisperTensorShape> out;
  // A kernel is outputs by inputs by width. The first convolution takes the mel bins as its
  // inputs, so for the tiny model it is {384, 80, 3}.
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
  // The decoder's positions are read from the file, unlike the encoder's, which
  // fill_encoder_positions computes.
  out.push_back({"model.decoder.embed_positions.weight", {c.max_target_positions, d}});
  for (std::uint32_t i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    add_attention(out, p + ".self_attn", d);
    add_norm(out, p + ".self_attn_layer_norm", d);
    // Decoder layers have this second attention, over the encoder's output, with a norm of its
    // own; that makes nine tensors more than an encoder layer.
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
  // The configuration comes first because the tensor list depends on it, and the small tokenizer
  // file is read before the weights, so a bad one fails before the large load.
  auto config = parse_whisper_config(config_text);
  if (!config) return fail("Invalid Whisper config JSON: " + config.error());
  auto tokenizer = WhisperTokenizer::from_file(tokenizer_path.string());
  if (!tokenizer) return fail("Failed to load Whisper tokenizer: " + tokenizer.error());
  auto weights = load_weights(profile, weights_path, *config);
  if (!weights) return fail(std::move(weights.error()));
  WhisperModelPtr m(new WhisperModel, WhisperModelDeleter{&free_whisper_model});
  m->profile = profile;
  m->model = std::move(*weights);
  m->tokenizer = std::move(*tokenizer);
  m->config = std::move(*config);
  // Filled in before the trial runtime below, which is given this same record; the mel filters,
  // the mask and the token ids are still unset at that point.
  m->threads = whisper_default_threads();
  // One runtime is made and let go at once, so that a model that loads can run: reserving the work
  // buffers takes address space only, their pages are first touched by a transcription's own runtime.
  if (auto r = whisper_make_runtime(*m); !r)
    return fail((profile == VoiceProfile::TinyEn ? "Failed to initialize quantized Whisper model: "
                                                 : "Failed to initialize Distil-Whisper model: ") + r.error());
  m->mel_filters = whisper_mel_filters(m->config.num_mel_bins);
  const std::uint32_t vocab = m->config.vocab_size;
  if (vocab == 0) return fail("Failed to build suppress_tokens tensor: the vocabulary is empty");
  // The mask needs an arena of its own: the weights' arena has already been allocated, and a
  // tensor added to it now would get no memory.
  if (!m->mask_arena.init(1)) return fail("Failed to build suppress_tokens tensor: out of memory");
  m->suppress_mask = ggml_new_tensor_1d(m->mask_arena.ctx.get(), GGML_TYPE_F32, vocab);
  if (!m->mask_arena.allocate())
    return fail("Failed to build suppress_tokens tensor: cannot allocate " + std::to_string(vocab) + " values");
  float* mask = static_cast<float*>(m->suppress_mask->data);
  std::fill(mask, mask + vocab, 0.0f);
  // Added to a score, 0 changes nothing and minus infinity rules the token out. Ids past the end
  // are skipped, as they would write outside the mask: with 51864 entries the last usable id is
  // 51863.
  for (auto id : m->config.suppress_tokens)
    if (id < vocab) mask[id] = -std::numeric_limits<float>::infinity();
  // The ids come from the tokenizer file, and a model without any one of the three is refused. The
  // test is for presence, so an id of 0 would be accepted.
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
