// Any text through the shell's command message reader: it answers a message or one sentence, never
// crashes, and a message it accepts is never nested deeper than the cap.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "shell/message.h"

namespace {

std::size_t depth_of(const sw::Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const sw::Json*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) todo.push_back({&child, d + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = sw::shell::read_command_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) {
    if (m.error().empty()) __builtin_trap();
    return 0;
  }
  // The envelope and the arguments object are two levels above the arguments' own values.
  if (depth_of(m->args) + 1 > sw::shell::kMaxMessageDepth) __builtin_trap();
  if (m->args.is_object() && m->args.contains("bytes")) {
    sw::Call call(sw::Invocation{m->cmd, std::move(m->args), sw::Responder()}, nullptr, nullptr);
    auto bytes = call.take_bytes("bytes");
    if (bytes && bytes->size() > sw::shell::kMaxMessageByteList + 1) __builtin_trap();
  }
  return 0;
}
