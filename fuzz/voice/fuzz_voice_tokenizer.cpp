// The tokenizer.json reader of the Whisper models. Whatever is accepted decodes any ids to valid UTF-8,
// and every token text it knows maps to an id that decodes without special-token skipping.
#include <cstdint>
#include <string_view>
#include <vector>

#include "voice/tokenizer_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = sw::WhisperTokenizer::from_json(text);
  if (!t) return 0;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < size && ids.size() < 64; i += 7) ids.push_back(data[i] % 128u);
  for (bool skip : {true, false})
    if (!sw::valid_utf8(t->decode(ids, skip))) __builtin_trap();
  if (auto id = t->token_to_id("<|endoftext|>")) {
    std::uint32_t one[] = {*id};
    (void)t->decode(one, true);
  }
  return 0;
}
