#include "voice/tokenizer_json.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace sw {

namespace {

// A plain (sorted) map per object: the order-preserving map inserts in linear time, which made reading
// a 50,000-entry vocabulary quadratic.
using Doc = nlohmann::json;

// The byte-level alphabet: printable bytes stand for themselves, the others for code points from 256 up.
const std::unordered_map<char32_t, std::uint8_t>& byte_decoder() {
  static const auto table = [] {
    std::unordered_map<char32_t, std::uint8_t> m;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      m[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
    }
    return m;
  }();
  return table;
}

// Decodes one code point of well-formed UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Length of the maximal subpart at `i` that begins a well-formed sequence but does not finish one (at
// least 1): Unicode's practice replaces each such part, not each byte, by one U+FFFD.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) need = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) need = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 1;
  std::size_t n = 1;
  while (n < need && i + n < s.size()) {
    auto b = static_cast<unsigned char>(s[i + n]);
    if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
    ++n;
  }
  return n;
}

// Bytes to text, each ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += ill_formed_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::uint32_t> token_id(const Doc& v, std::string_view where) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail("invalid token id at " + std::string(where));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace

Result<WhisperTokenizer> WhisperTokenizer::from_json(std::string_view text) {
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  Doc doc = Doc::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail("not a JSON document");
  if (!doc.is_object()) return fail("expected a JSON object at the top level");
  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return fail("missing field `model`");
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return fail("missing field `model.vocab`");
  WhisperTokenizer t;
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    auto id = token_id(it.value(), "model.vocab");
    if (!id) return fail(std::move(id.error()));
    t.token_to_id_[it.key()] = *id;
    t.id_to_token_[*id] = it.key();
  }
  if (auto added = doc.find("added_tokens"); added != doc.end() && !added->is_null()) {
    if (!added->is_array()) return fail("expected a sequence at `added_tokens`");
    for (const auto& a : *added) {
      if (!a.is_object()) return fail("expected an object in `added_tokens`");
      auto id_it = a.find("id");
      auto content = a.find("content");
      if (id_it == a.end()) return fail("missing field `id` in `added_tokens`");
      if (content == a.end() || !content->is_string()) return fail("missing field `content` in `added_tokens`");
      auto id = token_id(*id_it, "added_tokens");
      if (!id) return fail(std::move(id.error()));
      auto special = a.find("special");
      if (special != a.end() && !special->is_boolean()) return fail("invalid field `special` in `added_tokens`");
      auto text_of = content->get<std::string>();
      t.token_to_id_[text_of] = *id;
      t.id_to_token_[*id] = std::move(text_of);
      if (special != a.end() && special->get<bool>()) t.special_.insert(*id);
    }
  }
  if (auto decoder = doc.find("decoder"); decoder != doc.end() && decoder->is_object()) {
    auto type = decoder->find("type");
    t.byte_level_ = type != decoder->end() && type->is_string() && type->get<std::string>() == "ByteLevel";
  }
  return t;
}

Result<WhisperTokenizer> WhisperTokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(os_error_text(errno));
  return from_json(buf.str());
}

std::optional<std::uint32_t> WhisperTokenizer::token_to_id(std::string_view token) const {
  auto it = token_to_id_.find(std::string(token));
  if (it == token_to_id_.end()) return std::nullopt;
  return it->second;
}

std::string WhisperTokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special) const {
  std::string joined;
  for (auto id : ids) {
    if (skip_special && special_.contains(id)) continue;
    auto it = id_to_token_.find(id);
    if (it == id_to_token_.end()) continue;
    joined += it->second;
  }
  if (!byte_level_) return joined;
  // Token texts are valid UTF-8 (the document was checked); each code point maps back to one byte.
  const auto& table = byte_decoder();
  std::string bytes;
  for (std::size_t i = 0; i < joined.size();) {
    char32_t cp = next_code_point(joined, i);
    auto b = table.find(cp);
    if (b != table.end()) bytes += static_cast<char>(b->second);
    else append_utf8(bytes, cp);
  }
  return lossy_utf8(bytes);
}

}  // namespace sw
