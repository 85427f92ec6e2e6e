// Reading one command message from the page ({"cmd": name, "key": bridge key, "args": {...}}) with
// bounds checked while it is read, before any value tree is built: the text's size, the nesting
// depth, the number of values and duplicate keys. The byte list of a command (`args.bytes`, a JSON
// list of numbers) is read straight into a byte buffer instead of a tree of numbers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace sw::shell {

struct CommandMessage {
  std::string cmd;
  std::string key;  // the bridge's key; empty when the message has none
  Json args = Json::object();
};

inline constexpr std::size_t kMaxMessageBytes = 128u << 20;
inline constexpr std::size_t kMaxMessageDepth = 64;
// Values in the tree outside the byte list (a dictation clip sends a few million samples).
inline constexpr std::size_t kMaxMessageValues = 8u << 20;
// The byte list keeps at most this many bytes plus one, so a command that refuses larger input
// still sees that it is larger; the rest of the list is read and dropped.
inline constexpr std::size_t kMaxMessageByteList = 26'214'400;  // 25 MiB, the upload limit

// The message, or one sentence saying why it is refused.
Result<CommandMessage> read_command_message(std::string_view text);

}  // namespace sw::shell
