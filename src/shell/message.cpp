#include "shell/message.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "rag/extract.h"

namespace sw::shell {

static_assert(kMaxMessageByteList == rag::kMaxUploadBytes, "the byte list keeps what an upload may hold");
namespace {

// Builds the message tree from the reader's events. The reader itself keeps no recursion; this
// builder keeps one frame per open container, so the depth cap bounds its memory as well.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (bytes_ && skip_ == 0 && v <= 255) {
      if (bytes_->size() <= kMaxMessageByteList) bytes_->push_back(static_cast<std::uint8_t>(v));
      else dropped_ = true;
      return true;
    }
    return value(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) {
    // The command's byte list, `args.bytes` directly in the message: read into bytes.
    if (!bytes_ && stack_.size() == 2 && stack_[0].key == "args" && stack_[1].key == "bytes" && stack_[1].node->is_object()) {
      if (++depth_ > kMaxMessageDepth) return too_deep();
      bytes_.emplace();
      return true;
    }
    return open(Json::array());
  }
  bool key(string_t& k) {
    auto& top = stack_.back();
    if (!top.keys.insert(k).second) {
      duplicate_ = k;
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (bytes_ && skip_ == 0) return end_bytes();
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Result<CommandMessage> finish(bool parsed) {
    if (error_) return fail(std::move(*error_));
    if (duplicate_) return fail(duplicate_error());
    if (!parsed || !root_.is_object()) return fail(std::string(kUnreadable));
    CommandMessage m;
    auto cmd = root_.find("cmd");
    if (cmd == root_.end() || !cmd->is_string()) return fail(std::string(kUnreadable));
    m.cmd = cmd->get<std::string>();
    if (auto key = root_.find("key"); key != root_.end() && key->is_string()) m.key = key->get<std::string>();
    if (auto args = root_.find("args"); args != root_.end()) m.args = std::move(*args);
    return m;
  }

  static constexpr std::string_view kUnreadable = "The command message is not readable.";

 private:
  struct Frame {
    Json* node;
    std::string key;                      // the key of the value being read, in an object
    std::unordered_set<std::string> keys;  // keys seen so far, in an object
  };

  bool count() {
    if (++values_ <= kMaxMessageValues) return true;
    error_ = "The command message holds more than " + std::to_string(kMaxMessageValues) + " values and was refused.";
    return false;
  }
  bool too_deep() {
    error_ = "The command message is nested more than " + std::to_string(kMaxMessageDepth) + " levels deep and was refused.";
    return false;
  }

  // The slot a new value goes into: the root, the next array element or the object's current key.
  Json* slot() {
    if (stack_.empty()) return &root_;
    auto& top = stack_.back();
    if (top.node->is_array()) {
      top.node->get_ref<Json::array_t&>().emplace_back();
      return &top.node->get_ref<Json::array_t&>().back();
    }
    // The key is known to be new: append without the ordered map's linear search.
    auto& members = static_cast<Json::object_t::Container&>(top.node->get_ref<Json::object_t&>());
    members.emplace_back(top.key, Json());
    return &members.back().second;
  }

  bool value(Json v) {
    if (bytes_) {
      if (!bytes_value()) return false;
      if (bytes_) return true;  // past the kept bytes: read and dropped
    }
    if (!count()) return false;
    *slot() = std::move(v);
    return true;
  }
  bool open(Json container) {
    if (++depth_ > kMaxMessageDepth) return too_deep();
    if (bytes_) {
      if (!bytes_value()) return false;
      if (bytes_) {  // past the kept bytes: the element is read and dropped
        ++skip_;
        return true;
      }
    }
    if (!count()) return false;
    Json* at = slot();
    *at = std::move(container);
    stack_.push_back(Frame{at, {}, {}});
    return true;
  }
  bool close() {
    --depth_;
    if (bytes_) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // An element that is not a byte inside the byte list. While nothing was dropped, the list
  // becomes an ordinary list (the command then names the wrong element); after the cap the list
  // stays as read, and the command refuses it for its size.
  bool bytes_value() {
    if (skip_ > 0 || dropped_) return true;
    std::vector<std::uint8_t> kept = std::move(*bytes_);
    bytes_.reset();
    if (!count()) return false;
    Json* at = slot();
    *at = Json::array();
    stack_.push_back(Frame{at, {}, {}});
    auto& list = at->get_ref<Json::array_t&>();
    list.reserve(kept.size() + 1);
    for (auto b : kept) {
      if (!count()) return false;
      list.emplace_back(b);
    }
    return true;
  }
  bool end_bytes() {
    --depth_;
    if (!count()) return false;
    *slot() = Json::binary(std::move(*bytes_));
    bytes_.reset();
    dropped_ = false;
    return true;
  }

  std::string duplicate_error() const {
    const std::string field = "duplicate field `" + *duplicate_ + "`";
    const Json* cmd = root_.is_object() && root_.contains("cmd") ? &root_["cmd"] : nullptr;
    if (stack_.size() >= 2 && stack_[0].key == "args" && cmd && cmd->is_string()) {
      const std::string& arg = stack_.size() == 2 ? *duplicate_ : stack_[1].key;
      return "invalid args `" + arg + "` for command `" + cmd->get<std::string>() + "`: " + field;
    }
    return "The command message is not readable: " + field + ".";
  }

  Json root_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::optional<std::vector<std::uint8_t>> bytes_;  // the byte list being read
  bool dropped_ = false;                            // bytes past the cap were dropped
  std::size_t skip_ = 0;                            // containers open inside the dropped part
  std::optional<std::string> error_;
  std::optional<std::string> duplicate_;
};

}  // namespace

Result<CommandMessage> read_command_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes)
    return fail("The command message is larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB and was refused.");
  Builder b;
  bool parsed = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true, false);
  return b.finish(parsed);
}

}  // namespace sw::shell
