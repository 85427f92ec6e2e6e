/*
 * Loads tiny Whisper models from GGUF and safetensors files and checks the tensors, token ids and
 * suppression mask that result, or the exact error sentence. The loading tests share a fixture
 * holding the file paths, the tokenizer and the configuration text, and change one of these before
 * calling the loader, so a failure has a single cause. The remaining tests call the parts
 * directly: the configuration parser, the mel filter bank, the tokenizer and the safetensors
 * header reader, the last two mostly on text or bytes built in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fixtures/whisper_fixtures.h"
#include "support/test_support.h"
#include "voice/mel_filters.h"
#include "voice/safetensors.h"
#include "voice/whisper_model.h"

namespace sw {
namespace {

// `dir` has to stay the first member, since the paths below it are initialised from it. The two
// weights paths name no file until a test writes one.
struct WhisperLoad : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path gguf = dir.path() / "w.gguf";
  std::filesystem::path st = dir.path() / "w.safetensors";
  std::filesystem::path tok = dir.path() / "tokenizer.json";
  // Passed to the loader in place of a profile's built-in configuration, so a test can replace it
  // before calling `load`.
  std::string config = fixtures::tiny_whisper_config();

  void SetUp() override { fixtures::write_whisper_tokenizer(tok); }
  Result<WhisperModelPtr> load(VoiceProfile p, const std::filesystem::path& w) {
    return load_whisper_model_with_config(p, config, w, tok);
  }
  // Success gives the word "loaded", so a load that should have failed shows up as a readable
  // mismatch. The model itself is freed on return.
  std::string error_of(VoiceProfile p, const std::filesystem::path& w) {
    auto m = load(p, w);
    return m ? std::string("loaded") : m.error();
  }
};

TEST_F(WhisperLoad, QuantizedFromGguf) {
  fixtures::write_tiny_whisper_gguf(gguf);
  auto m = load(VoiceProfile::TinyEn, gguf);
  ASSERT_TRUE(m) << m.error();
  const WhisperModel& w = **m;
  EXPECT_EQ(w.profile, VoiceProfile::TinyEn);
  EXPECT_EQ(w.model.kind, WhisperModelKind::Quantized);
  // Quantized matrices are not widened to 32-bit floats on loading, unlike those in the
  // safetensors test below.
  EXPECT_EQ(w.model.get("model.decoder.embed_tokens.weight")->type, GGML_TYPE_Q8_0);  // kept as stored
  EXPECT_EQ(w.model.get("model.encoder.conv1.weight")->type, GGML_TYPE_F32);
  EXPECT_EQ(w.model.get("model.encoder.embed_positions.weight"), nullptr);  // computed instead
  // ggml lists the innermost dimension first: 64 is the width of the model and 1500 the number of
  // positions. Error sentences print shapes the other way round, as in [9, 64].
  EXPECT_EQ(w.model.encoder_positions->ne[0], 64);
  EXPECT_EQ(w.model.encoder_positions->ne[1], 1500);
  EXPECT_EQ(w.sot_token, 61u);
  EXPECT_EQ(w.eot_token, 60u);
  EXPECT_EQ(w.no_timestamps_token, 62u);
  // 80 mel bands times 201 frequency bins.
  EXPECT_EQ(w.mel_filters.size(), 16080u);
  EXPECT_EQ(w.config.d_model, 64u);
  // Suppressed ids below the vocabulary are −∞, the one beyond it has no effect.
  ASSERT_EQ(w.suppress_mask->ne[0], 64);
  // Reading `data` directly works because the mask holds 32-bit floats in ordinary memory.
  const float* mask = static_cast<const float*>(w.suppress_mask->data);
  // `std::isinf` ignores the sign, so this checks which ids are masked, not that the value is
  // negative.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(std::isinf(mask[i]), i == 1 || i == 2 || i == 7) << i;
}

TEST_F(WhisperLoad, FullPrecisionFromSafetensors) {
  fixtures::write_tiny_whisper_safetensors(st);
  // Both Distil profiles take the same loading path, so one file serves for the two.
  for (auto p : {VoiceProfile::DistilMediumEn, VoiceProfile::DistilSmallEn}) {
    auto m = load(p, st);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)->model.kind, WhisperModelKind::Full);
    // F16 matrices, BF16 biases and F32 norms all arrive as the same 32-bit values.
    for (const char* name : {"model.decoder.embed_tokens.weight", "model.encoder.layers.0.fc1.bias",
                             "model.decoder.layer_norm.weight", "model.encoder.conv2.weight"}) {
      const ggml_tensor* t = (*m)->model.get(name);
      ASSERT_NE(t, nullptr) << name;
      // Checked before the cast below, which would misread the data of any other type.
      ASSERT_EQ(t->type, GGML_TYPE_F32) << name;
      const float* v = static_cast<const float*>(t->data);
      // The comparison is exact, so the fixture values must survive F16 and BF16 without rounding.
      // ASSERT stops at the first wrong element instead of reporting thousands.
      for (std::int64_t i = 0; i < ggml_nelements(t); ++i) ASSERT_EQ(v[i], fixtures::whisper_fixture_value(i)) << name << " " << i;
    }
  }
}

TEST_F(WhisperLoad, BuildFailures) {
  struct Case {
    VoiceProfile profile;
    fixtures::WhisperFixtureOptions options;
    std::string expected;
  };
  // The opening words depend on the profile: "quantized" for the GGUF one, "Distil-Whisper" for
  // the two others. `widen` makes the first printed dimension one larger, so 256 becomes 257 and
  // [8, 64] becomes [9, 64].
  const std::vector<Case> cases = {
      {VoiceProfile::TinyEn, {.omit = "model.decoder.layers.0.encoder_attn.k_proj.weight"},
       "Failed to initialize quantized Whisper model: cannot find tensor model.decoder.layers.0.encoder_attn.k_proj.weight"},
      {VoiceProfile::TinyEn, {.widen = "model.encoder.layers.0.fc1.bias"},
       "Failed to initialize quantized Whisper model: shape mismatch for model.encoder.layers.0.fc1.bias, got [257], expected [256]"},
      {VoiceProfile::DistilSmallEn, {.omit = "model.decoder.layer_norm.bias"},
       "Failed to initialize Distil-Whisper model: cannot find tensor model.decoder.layer_norm.bias"},
      {VoiceProfile::DistilMediumEn, {.widen = "model.decoder.embed_positions.weight"},
       "Failed to initialize Distil-Whisper model: shape mismatch for model.decoder.embed_positions.weight, got [9, 64], expected [8, 64]"},
      // A type the network cannot compute with fails the load before the tensor library sees it.
      {VoiceProfile::TinyEn, {.as_int = "model.encoder.layers.0.fc1.bias"},
       "Failed to initialize quantized Whisper model: unsupported type i32 of tensor model.encoder.layers.0.fc1.bias"},
      {VoiceProfile::TinyEn, {.as_int = "model.decoder.layers.0.fc2.weight"},
       "Failed to initialize quantized Whisper model: unsupported type i32 of tensor model.decoder.layers.0.fc2.weight"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file of the one before, so a defect does not carry over.
    if (c.profile == VoiceProfile::TinyEn) fixtures::write_tiny_whisper_gguf(gguf, c.options);
    else fixtures::write_tiny_whisper_safetensors(st, c.options);
    EXPECT_EQ(error_of(c.profile, c.profile == VoiceProfile::TinyEn ? gguf : st), c.expected);
  }
}

// Memory that is not there fails the load with its sentence instead of ending the process: here the
// encoder's position table of 2^31 rows (512 GiB), which the loader computes and allocates itself.
TEST_F(WhisperLoad, AllocationFailureIsALoadError) {
  fixtures::write_tiny_whisper_gguf(gguf);
  fixtures::write_tiny_whisper_safetensors(st);
  auto huge = fixtures::tiny_whisper_config();
  auto at = huge.find("\"max_source_positions\": 1500");
  // Without a match `replace` would throw. The search depends on the exact spacing of the
  // fixture's text.
  ASSERT_NE(at, std::string::npos);
  // 2147483648 rows of 64 floats at 4 bytes each make 2^39 bytes, the 512 GiB named above.
  huge.replace(at, std::string("\"max_source_positions\": 1500").size(), "\"max_source_positions\": 2147483648");
  config = huge;
  // The files still hold valid weights; just the configuration asks for the huge table. The
  // streamed call runs a second load only when the check fails.
  EXPECT_TRUE(error_of(VoiceProfile::TinyEn, gguf).starts_with("Failed to initialize quantized Whisper model: cannot allocate "))
      << error_of(VoiceProfile::TinyEn, gguf);
  EXPECT_TRUE(error_of(VoiceProfile::DistilSmallEn, st).starts_with("Failed to initialize Distil-Whisper model: cannot allocate "))
      << error_of(VoiceProfile::DistilSmallEn, st);
}

TEST_F(WhisperLoad, WrongFilesAndTokenizers) {
  fixtures::write_tiny_whisper_gguf(gguf);
  fixtures::write_tiny_whisper_safetensors(st);
  // Each loader gets the other's format here. The profile decides which reader is used, not the
  // file's extension or content.
  EXPECT_EQ(error_of(VoiceProfile::TinyEn, st), "Failed to load quantized Whisper GGUF: not a GGUF file (bad magic)");
  EXPECT_TRUE(error_of(VoiceProfile::DistilMediumEn, gguf).starts_with("Failed to load Distil-Whisper safetensors: "));
  EXPECT_EQ(error_of(VoiceProfile::TinyEn, dir.path() / "absent.gguf"),
            "Failed to load quantized Whisper GGUF: No such file or directory (os error 2)");
  // The special tokens are looked up last, after the model, the filter bank and the mask were built.
  fixtures::write_whisper_tokenizer(tok, false);
  // This tokenizer parses without error but lacks the token, so the message differs from the parse
  // failures below.
  EXPECT_EQ(error_of(VoiceProfile::TinyEn, gguf), "Missing Whisper NO_TIMESTAMPS token");
  // In order: text that is not JSON, a model without a vocabulary, a negative id, a byte that is
  // not valid UTF-8, an array at the top, an added token without content, and added tokens that
  // are not a list.
  for (std::string bad : {std::string("not json"), std::string("{\"model\": {}}"), std::string("{\"model\": {\"vocab\": {\"a\": -1}}}"),
                          std::string("\"\xff\""), std::string("[1]"),
                          std::string("{\"model\": {\"vocab\": {}}, \"added_tokens\": [{\"id\": 1}]}"),
                          std::string("{\"model\": {\"vocab\": {}}, \"added_tokens\": {}}")}) {
    // The weights stay valid throughout, so the tokenizer is the sole cause of these failures.
    std::ofstream(tok, std::ios::trunc) << bad;
    EXPECT_TRUE(error_of(VoiceProfile::TinyEn, gguf).starts_with("Failed to load Whisper tokenizer: ")) << bad;
  }
  std::filesystem::remove(tok);
  EXPECT_EQ(error_of(VoiceProfile::TinyEn, gguf), "Failed to load Whisper tokenizer: No such file or directory (os error 2)");
}

TEST_F(WhisperLoad, Configurations) {
  // These are the built-in configurations of the real profiles, not the tiny one of the fixture.
  for (auto p : kVoiceProfiles) {
    auto c = parse_whisper_config(whisper_config_text(p));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->vocab_size, 51864u);
    EXPECT_EQ(c->num_mel_bins, 80u);
    EXPECT_EQ(c->max_target_positions, 448u);
    ASSERT_EQ(c->suppress_tokens.size(), 90u);
    EXPECT_EQ(c->suppress_tokens.front(), 1u);
    EXPECT_EQ(c->suppress_tokens.back(), 50361u);
  }
  // Dereferenced without a check because the loop above has already parsed the same text
  // successfully.
  auto medium = *parse_whisper_config(whisper_config_text(VoiceProfile::DistilMediumEn));
  EXPECT_EQ(medium.d_model, 1024u);
  EXPECT_EQ(medium.decoder_layers, 2u);
  auto tiny = *parse_whisper_config(whisper_config_text(VoiceProfile::TinyEn));
  EXPECT_EQ(tiny.encoder_attention_heads, 6u);
  // A configuration without `suppress_tokens` is accepted and gives an empty list. Zero encoder
  // and decoder layers pass the parser too.
  auto no_suppress = parse_whisper_config(R"({"num_mel_bins":80,"max_source_positions":1,"d_model":2,"encoder_attention_heads":1,
    "encoder_layers":0,"vocab_size":3,"decoder_layers":0,"decoder_attention_heads":1,"max_target_positions":4})");
  ASSERT_TRUE(no_suppress) << no_suppress.error();
  EXPECT_TRUE(no_suppress->suppress_tokens.empty());
  config = R"({"num_mel_bins": 80, "num_mel_bins": 80})";
  fixtures::write_tiny_whisper_gguf(gguf);
  // The weights and the tokenizer are valid, so the failure comes from the configuration text,
  // which repeats one key and has no other.
  EXPECT_TRUE(error_of(VoiceProfile::TinyEn, gguf).starts_with("Invalid Whisper config JSON: ")) << error_of(VoiceProfile::TinyEn, gguf);
}

TEST(WhisperMelFilters, SlaneyBank) {
  auto w = whisper_mel_filters(80);
  ASSERT_EQ(w.size(), 16080u);
  // One row of 201 bins per band, so band 79, bin 186 is element 79 * 201 + 186 = 16065.
  auto at = [&](int i, int j) { return w[static_cast<std::size_t>(i) * 201 + j]; };
  // Bins are 40 Hz apart and the lowest triangle runs from 0 to about 74.5 Hz, so bin 1 is the
  // only one strictly inside it.
  for (int j = 0; j < 201; ++j) EXPECT_EQ(at(0, j) != 0.0f, j == 1) << j;
  // The triangle peaks at 37.24 Hz and ends at 74.48. At 40 Hz its height is (74.48 - 40) / 37.24
  // = 0.926, and scaling by 2 / 74.48 gives 0.02486.
  EXPECT_NEAR(at(0, 1), 0.0248626, 1e-6);
  // The highest triangle starts near 7408 Hz, between bins 185 and 186, and ends at 8000 Hz, which
  // is bin 200 and already zero.
  for (int j = 0; j < 201; ++j) EXPECT_EQ(at(79, j) != 0.0f, j >= 186 && j <= 199) << j;
  // Bins 0 and 200 lie at 0 and 8000 Hz, the outer edges of the bank, where no triangle has any
  // height.
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(at(i, 0), 0.0f);
    EXPECT_EQ(at(i, 200), 0.0f);
  }
  for (float v : w) ASSERT_GE(v, 0.0f);
}

TEST(WhisperTokenizerJson, DecodesByteLevelAndSkipsSpecialTokens) {
  test::TempDir d;
  fixtures::write_whisper_tokenizer(d.path() / "t.json");
  auto t = WhisperTokenizer::from_file((d.path() / "t.json").string());
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->token_to_id("<|notimestamps|>"), 62u);
  // U+0120 is how the byte-level alphabet writes a space. Lookup compares the stored spelling
  // exactly, so the word without it is not found.
  EXPECT_EQ(t->token_to_id("\u0120hello"), 5u);
  EXPECT_EQ(t->token_to_id("hello"), std::nullopt);
  // Ids 60 to 62 are special tokens, dropped or kept by the flag. Id 999 is not in the vocabulary
  // and adds nothing in either case.
  const std::uint32_t ids[] = {61, 62, 5, 6, 7, 8, 9, 999, 60};
  EXPECT_EQ(t->decode(ids, true), " hello w\u00f6rld!");
  EXPECT_EQ(t->decode(ids, false), "<|startoftranscript|><|notimestamps|> hello w\u00f6rld!<|endoftext|>");
  // Half of a two-byte character is not text: it becomes the replacement character.
  auto vocab = WhisperTokenizer::from_json(R"({"model":{"vocab":{"\u00c3":1,"a":2}},"decoder":{"type":"ByteLevel"}})");
  ASSERT_TRUE(vocab) << vocab.error();
  const std::uint32_t broken[] = {1, 2};
  // U+00C3 stands for the byte C3, which opens a two-byte character that "a" cannot complete. The
  // literal is split because "a" is a hex digit and would be read as part of the last escape.
  EXPECT_EQ(vocab->decode(broken, true), "\xEF\xBF\xBD" "a");
  // A truncated three-byte sequence (E2 82) is one ill-formed part, one replacement character; a stray
  // continuation byte (82) is one too.
  auto parts = WhisperTokenizer::from_json(R"({"model":{"vocab":{"\u00e2\u0124":1,"a":2,"\u0124":3}},"decoder":{"type":"ByteLevel"}})");
  ASSERT_TRUE(parts) << parts.error();
  const std::uint32_t truncated[] = {1, 2, 3, 3, 2};
  // The ids give the bytes E2 82, a, 82, 82, a: one replacement for the cut sequence, then one for
  // each of the two stray bytes.
  EXPECT_EQ(parts->decode(truncated, true), "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
  // Containers under an added token's other fields are skipped whole, however deep, and the reading
  // goes on after them (an array or object there once unbalanced the reader's stack).
  for (std::string extra : {R"([{"id": 9}, [1]])", R"({"a": [{"b": {}}]})", "[]", "{}"}) {
    // `note` stands before `special` and `model`, so a reader that lost its place would miss what
    // follows. The nested id 9 must not replace the token's own id 3.
    auto t = WhisperTokenizer::from_json(R"({"added_tokens": [{"id": 3, "content": "<|x|>", "note": )" + extra +
                                         R"(, "special": true}], "model": {"vocab": {"a": 1}}})");
    ASSERT_TRUE(t) << extra << ": " << t.error();
    EXPECT_EQ(t->token_to_id("<|x|>"), 3u) << extra;
    EXPECT_EQ(t->token_to_id("a"), 1u) << extra;
  }
}

// A safetensors file of one F32 tensor "t" of shape [2], with the header given as text.
std::vector<std::uint8_t> safetensors_bytes(const std::string& header, std::size_t data_bytes = 8) {
  // The layout is an 8-byte header length, the header text, then the tensor data, left as zeros.
  // The 8 bytes by default are two F32 values.
  std::vector<std::uint8_t> f(8 + header.size() + data_bytes, 0);
  std::uint64_t n = header.size();
  // Copies the number in the machine's own byte order, which matches the format's little-endian
  // length on a little-endian machine.
  std::memcpy(f.data(), &n, 8);
  std::memcpy(f.data() + 8, header.data(), header.size());
  return f;
}

TEST(SafetensorsHeader, RefusesMalformedHeaders) {
  const std::string good = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"__metadata__":{"format":"pt"}})";
  auto ok = parse_safetensors_header(safetensors_bytes(good));
  ASSERT_TRUE(ok) << ok.error();
  // `__metadata__` sits among the tensors in the header but is not counted as one.
  ASSERT_EQ(ok->tensors.size(), 1u);
  // The offset is measured from the start of the file, while `data_offsets` count from the start
  // of the data.
  EXPECT_EQ(ok->data_offset, 8 + good.size());
  struct Case {
    std::string header;
    std::size_t data;
    std::string error;
  };
  // Shape [3] of F32 needs 12 bytes where the offsets give 8. With 4 data bytes the range runs
  // past the end, and with 12 the last 4 belong to no tensor. Two sides of 2^32 multiply to 2^64,
  // which does not fit in 64 bits. Reversed offsets are reported as lying outside the file.
  const std::vector<Case> cases = {
      {R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, "data size of tensor t does not match its shape and dtype"},
      {R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, "data of tensor t lies outside the file"},
      {R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 12, "the tensors do not cover the data to the end of the file"},
      {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"u":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4,
       "data of tensor u overlaps another or leaves a gap"},
      {R"({"t":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8, "unknown dtype Q4 of tensor t"},
      {R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8, "shape of tensor t is too large"},
      {R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8, "data of tensor t lies outside the file"},
      {R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8, "invalid shape of tensor t"},
      {R"([1])", 0, "invalid header start: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = parse_safetensors_header(safetensors_bytes(c.header, c.data));
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error(), c.error) << c.header;
  }
  auto dup = parse_safetensors_header(safetensors_bytes(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"t":{}})"));
  ASSERT_FALSE(dup);
  // The second "t" is an empty object, and the header is refused as a whole rather than one entry
  // winning.
  EXPECT_TRUE(dup.error().starts_with("invalid header: ")) << dup.error();
  std::vector<std::uint8_t> huge(16, 0xFF);
  // Eight FF bytes read as a length of 2^64 - 1. This gets its own message, not the one for a
  // header running past the end.
  EXPECT_EQ(parse_safetensors_header(huge).error(), "header too large");
  std::vector<std::uint8_t> past = safetensors_bytes("{}", 0);
  // Changes the lowest byte of the length from 2 to 50, while the file holds just 2 header bytes
  // after the length.
  past[0] = 50;
  EXPECT_EQ(parse_safetensors_header(past).error(), "invalid header size: the header runs past the end of the file");
  EXPECT_EQ(parse_safetensors_header({}).error(), "file too small to hold a safetensors header");
}

}  // namespace
}  // namespace sw
