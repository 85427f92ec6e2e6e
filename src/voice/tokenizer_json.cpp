/*
 * Turns a tokenizer.json text into two lookup maps and uses them to turn token ids back into text.
 * WhisperTokenizer::from_json feeds the text to TokenizerReader, which keeps a stack of open
 * containers to know what each value means, and then takes over its maps. A handler that returns
 * false stops the parse, with the reason left in `error`. Required parts that never appeared are
 * noticed only after the parse, through the reader's flags. decode joins the token texts first and
 * converts them to bytes afterwards, since one character may be spread over several tokens.
 */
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
  // Built once, on the first call; the language makes that initialisation thread-safe.
  static const auto table = [] {
    std::unordered_map<char32_t, std::uint8_t> m;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // `next` advances only for bytes that are not printable. Bytes 0 to 32 all fall in that
      // group, so a newline (10) gets code point 266 and a space (32) gets 288, which is U+0120.
      m[printable ? static_cast<char32_t>(b) : next++] = static_cast<std::uint8_t>(b);
    }
    return m;
  }();
  return table;
}

// Reads the parts of a tokenizer.json document that decoding needs straight from the parser's events,
// without building the document first: the vocabulary ("model.vocab"), the added tokens and whether the
// decoder is byte-level. Each entry costs one hash-map insert, so a 50,000-entry vocabulary reads in
// linear time.
class TokenizerReader : public nlohmann::json_sax<Doc> {
 public:
  // The `added_tokens` entry being read. It is gathered field by field and stored only when its
  // object closes, because fields may come in any order.
  struct Added {
    std::optional<std::uint32_t> id;
    std::optional<std::string> content;
    bool special = false;
    bool has_id = false;
  };
  // Later entries replace earlier ones in document order, whether they come from the vocabulary or
  // the added tokens. When two texts share an id, both still lead to it, but the id leads back to
  // the later text.
  std::unordered_map<std::string, std::uint32_t> token_to_id;
  std::unordered_map<std::uint32_t, std::string> id_to_token;
  std::unordered_set<std::uint32_t> special;
  // The two `saw_` flags are set only when the value is an object, so a model that is null or an
  // array counts as missing.
  bool byte_level = false, saw_model = false, saw_vocab = false;
  std::string error;

  // The value events all end in scalar(), which decides by position and kind. Negative and
  // fractional numbers arrive as Kind::Other, so they can never pass as ids.
  bool null() override { return scalar(Kind::Null, 0, {}, false); }
  bool boolean(bool v) override { return scalar(Kind::Bool, 0, {}, v); }
  bool number_integer(number_integer_t v) override { return scalar(v < 0 ? Kind::Other : Kind::Unsigned, static_cast<std::uint64_t>(v), {}, false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Kind::Unsigned, v, {}, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, 0, {}, false); }
  bool string(string_t& v) override { return scalar(Kind::String, 0, v, false); }
  bool binary(binary_t&) override { return scalar(Kind::Other, 0, {}, false); }
  bool key(string_t& k) override {
    // A key event comes only inside an object, so a frame is there. The key stays in force until
    // the next one and names the value that follows.
    frames_.back().key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override {
    // Must be read before the push below, while the enclosing container is still on top.
    const Where w = where();
    if (frames_.empty()) {
      root_object_ = true;
    } else if (w == Where::Model) {
      saw_model = true;
    } else if (w == Where::Vocab) {
      saw_vocab = true;
    } else if (w == Where::VocabEntry) {
      return bad_id("model.vocab");
    } else if (w == Where::Added) {
      return fail_with("expected a sequence at `added_tokens`");
    } else if (w == Where::AddedList) {
      // Starts from a blank entry, so no field carries over from the previous one.
      added_ = Added{};
    } else if (w == Where::AddedField && !field_error()) {
      return false;
    }
    // Every container that goes on is pushed, so that its end pops it and nothing else.
    frames_.push_back({true, {}, w});
    return true;
  }
  bool end_object() override {
    const Where w = frames_.back().where;
    // The position is copied out before the pop, which destroys the frame.
    frames_.pop_back();
    if (w == Where::AddedList) return commit_added();
    return true;
  }
  bool start_array(std::size_t) override {
    const Where w = where();
    if (frames_.empty()) return fail_with("expected a JSON object at the top level");
    if (w == Where::VocabEntry) return bad_id("model.vocab");
    if (w == Where::AddedList) return fail_with("expected an object in `added_tokens`");
    if (w == Where::AddedField && !field_error()) return false;
    // The list gets a place of its own, so that where() can tell its elements from the list
    // itself.
    frames_.push_back({false, {}, w == Where::Added ? Where::AddedArray : w});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // An earlier, more exact message is kept.
    if (error.empty()) error = "not a JSON document";
    return false;
  }
  bool top_level_object() const { return root_object_; }

 private:
  enum class Kind { Null, Bool, Unsigned, String, Other };
  // Places in the document this reader cares about; everything else is skipped.
  enum class Where { Other, Model, Vocab, VocabEntry, Added, AddedArray, AddedList, AddedField, Decoder, DecoderType };
  struct Frame {
    bool object;
    std::string key;
    Where where;
  };
  std::vector<Frame> frames_;
  Added added_;
  bool root_object_ = false;

  // Where the next value goes, from the enclosing container and its current key.
  Where where() const {
    if (frames_.empty()) return Where::Other;
    const Frame& f = frames_.back();
    // The top-level names count only directly under the root; a "model" key deeper down is
    // ignored.
    if (frames_.size() == 1) {
      if (f.key == "model") return Where::Model;
      if (f.key == "added_tokens") return Where::Added;
      if (f.key == "decoder") return Where::Decoder;
      return Where::Other;
    }
    switch (f.where) {
      case Where::Model: return f.key == "vocab" ? Where::Vocab : Where::Other;
      case Where::Vocab: return Where::VocabEntry;
      case Where::AddedArray: return Where::AddedList;
      case Where::AddedList: return Where::AddedField;
      case Where::Decoder: return f.key == "type" ? Where::DecoderType : Where::Other;
      // Whatever lies inside an uninteresting container is uninteresting too. An "id" nested in an
      // unknown field of an added token is therefore not taken for the token's id.
      default: return Where::Other;
    }
  }
  bool fail_with(std::string e) {
    error = std::move(e);
    return false;
  }
  bool bad_id(std::string_view at) { return fail_with("invalid token id at " + std::string(at)); }
  // Called when a field of an added token holds an object or array. Returns true for a field this
  // reader does not use, so the container is walked and ignored; the three known fields fail with
  // their own message.
  bool field_error() {
    const std::string& k = frames_.back().key;
    if (k == "id") return bad_id("added_tokens");
    if (k == "content") return fail_with("missing field `content` in `added_tokens`");
    if (k == "special") return fail_with("invalid field `special` in `added_tokens`");
    return true;
  }
  bool scalar(Kind kind, std::uint64_t u, const std::string& text, bool flag) {
    if (frames_.empty()) return fail_with("expected a JSON object at the top level");
    switch (where()) {
      case Where::Model:
        // Null is let through here, but saw_model stays false, so from_json still reports the
        // field as missing.
        return kind == Kind::Null ? true : fail_with("missing field `model`");
      case Where::Vocab:
        return fail_with("missing field `model.vocab`");
      case Where::VocabEntry: {
        // The range test comes before the narrowing: 4294967296 would otherwise turn into id 0.
        if (kind != Kind::Unsigned || u > std::numeric_limits<std::uint32_t>::max()) return bad_id("model.vocab");
        const auto id = static_cast<std::uint32_t>(u);
        token_to_id[frames_.back().key] = id;
        id_to_token[id] = frames_.back().key;
        return true;
      }
      case Where::Added:
        return kind == Kind::Null ? true : fail_with("expected a sequence at `added_tokens`");
      case Where::AddedList:
        return fail_with("expected an object in `added_tokens`");
      case Where::AddedField: {
        const std::string& k = frames_.back().key;
        if (k == "id") {
          // Only notes that the field was present. A bad value ends the parse just below, so
          // has_id at commit time means that `id` is filled.
          added_.has_id = true;
          if (kind != Kind::Unsigned || u > std::numeric_limits<std::uint32_t>::max()) return bad_id("added_tokens");
          added_.id = static_cast<std::uint32_t>(u);
        } else if (k == "content") {
          if (kind != Kind::String) return fail_with("missing field `content` in `added_tokens`");
          added_.content = text;
        } else if (k == "special" && kind != Kind::Null) {
          if (kind != Kind::Bool) return fail_with("invalid field `special` in `added_tokens`");
          added_.special = flag;
        }
        return true;
      }
      case Where::DecoderType:
        // Only the decoder's own type is looked at; decoders nested inside it do not make the
        // tokenizer byte-level.
        byte_level = kind == Kind::String && text == "ByteLevel";
        return true;
      default:
        return true;
    }
  }
  bool commit_added() {
    if (!added_.has_id) return fail_with("missing field `id` in `added_tokens`");
    if (!added_.content) return fail_with("missing field `content` in `added_tokens`");
    // Copies the text as a key first, because the next line moves it away.
    token_to_id[*added_.content] = *added_.id;
    id_to_token[*added_.id] = std::move(*added_.content);
    if (added_.special) special.insert(*added_.id);
    return true;
  }
};

}  // namespace

Result<WhisperTokenizer> WhisperTokenizer::from_json(std::string_view text) {
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  TokenizerReader r;
  // Room for one entry per 16 bytes of text, which spares repeated rehashing while a large
  // vocabulary is read. The figure affects only speed and memory, not the result.
  r.token_to_id.reserve(text.size() / 16);
  r.id_to_token.reserve(text.size() / 16);
  // Parses strictly, so anything but white space after the document is an error.
  const bool ok = Doc::sax_parse(text.begin(), text.end(), &r);
  if (!ok) return fail(r.error.empty() ? std::string("not a JSON document") : r.error);
  if (!r.top_level_object()) return fail("expected a JSON object at the top level");
  if (!r.saw_model) return fail("missing field `model`");
  if (!r.saw_vocab) return fail("missing field `model.vocab`");
  WhisperTokenizer t;
  t.token_to_id_ = std::move(r.token_to_id);
  t.id_to_token_ = std::move(r.id_to_token);
  t.special_ = std::move(r.special);
  t.byte_level_ = r.byte_level;
  return t;
}

Result<WhisperTokenizer> WhisperTokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(os_error_text(errno));
  // The temporary string lives until from_json returns, and the tokenizer keeps its own strings,
  // so no view outlives it.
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
    auto [cp, len] = code_point_at(joined, i);
    i += len;
    auto b = table.find(cp);
    // " hi" is stored as U+0120 followed by "hi", and the table gives back the bytes 0x20, 'h',
    // 'i'. A code point outside the table, such as a plain space in an added token, is kept as its
    // own UTF-8.
    if (b != table.end()) bytes += static_cast<char>(b->second);
    else append_utf8(bytes, cp);
  }
  // Invalid sequences are replaced only now; doing so per token would break characters split
  // between two tokens.
  return decode_utf8_lossy(bytes);
}

}  // namespace sw
