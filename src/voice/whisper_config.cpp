/*
 * Carries one JSON configuration text per voice profile and turns such a text into a
 * WhisperConfig. The texts are assembled by macros at compile time, and the lookup hands out views
 * of static storage, so they stay valid for the whole run. The parser takes text from callers too,
 * so it treats the built-in ones like foreign input and stops at the first key or value it cannot
 * read.
 */
#include "voice/whisper_config.h"

#include <string>

#include "util/checked_json.h"

namespace sw {

namespace {

#define WHISPER_SUPPRESS_TOKENS                                                                                          \
  "[1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 357, 366, 438, 532, 685, "    \
  "705, 796, 930, 1058, 1220, 1267, 1279, 1303, 1343, 1377, 1391, 1635, 1782, 1875, 2162, 2361, 2488, 3467, 4008, "     \
  "4211, 4600, 4808, 5299, 5855, 6329, 7203, 9609, 9959, 10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, "      \
  "14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, "    \
  "40493, 40549, 47282, 49146, 50257, 50357, 50358, 50359, 50360, 50361]"

// The arguments are turned into text as written, so they must be plain number literals: 1024
// becomes valid JSON, while 4 * 256 would not. One heads value fills both the encoder and the
// decoder count.
#define WHISPER_CONFIG(d_model, heads, enc_layers, dec_layers)                                                          \
  "{\"num_mel_bins\": 80, \"max_source_positions\": 1500, \"d_model\": " #d_model                                     \
  ", \"encoder_attention_heads\": " #heads ", \"encoder_layers\": " #enc_layers                                        \
  ", \"vocab_size\": 51864, \"decoder_layers\": " #dec_layers ", \"decoder_attention_heads\": " #heads                 \
  ", \"max_target_positions\": 448, \"suppress_tokens\": " WHISPER_SUPPRESS_TOKENS "}"

// Each width must divide evenly by its head count or the loader refuses the configuration: 1024 /
// 16, 768 / 12 and 384 / 6 all give 64.
constexpr std::string_view kDistilMediumEn = WHISPER_CONFIG(1024, 16, 24, 2);
constexpr std::string_view kDistilSmallEn = WHISPER_CONFIG(768, 12, 12, 4);
constexpr std::string_view kTinyEn = WHISPER_CONFIG(384, 6, 4, 4);

}  // namespace

std::string_view whisper_config_text(VoiceProfile p) {
  switch (p) {
    case VoiceProfile::DistilMediumEn: return kDistilMediumEn;
    case VoiceProfile::DistilSmallEn: return kDistilSmallEn;
    case VoiceProfile::TinyEn: return kTinyEn;
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return kTinyEn;
}

Result<WhisperConfig> parse_whisper_config(std::string_view text) {
  auto root = cjson::parse(text);
  if (!root) return fail(std::move(root.error()));
  cjson::ObjectReader r(**root, "struct Config");
  if (auto c = r.check(); !c) return fail(c.error());
  WhisperConfig out;
  struct Field {
    std::string_view key;
    std::uint32_t WhisperConfig::*member;
  };
  // Pairs each required key with the member it fills, so a new required number needs only a row
  // here and a member in the struct.
  static constexpr Field kFields[] = {
      {"num_mel_bins", &WhisperConfig::num_mel_bins},
      {"max_source_positions", &WhisperConfig::max_source_positions},
      {"d_model", &WhisperConfig::d_model},
      {"encoder_attention_heads", &WhisperConfig::encoder_attention_heads},
      {"encoder_layers", &WhisperConfig::encoder_layers},
      {"vocab_size", &WhisperConfig::vocab_size},
      {"decoder_layers", &WhisperConfig::decoder_layers},
      {"decoder_attention_heads", &WhisperConfig::decoder_attention_heads},
      {"max_target_positions", &WhisperConfig::max_target_positions},
  };
  for (const auto& f : kFields) {
    auto v = cjson::scalar_field<std::uint32_t>(r, f.key);
    if (!v) return fail(std::move(v.error()));
    out.*f.member = *v;
  }
  if (const cjson::Node* n = r.find("suppress_tokens"); !cjson::absent(n)) {
    if (n->kind != cjson::Node::Kind::Array)
      return fail(invalid_type(cjson::describe(*n), "a sequence") + cjson::at(n->end));
    for (const auto& item : n->items) {
      auto id = cjson::scalar_value<std::uint32_t>(*item);
      // One bad item fails the whole text. Ids are not compared with vocab_size here; the loader
      // skips those beyond the vocabulary when it builds its mask.
      if (!id) return fail(std::move(id.error()));
      out.suppress_tokens.push_back(*id);
    }
  }
  return out;
}

}  // namespace sw
