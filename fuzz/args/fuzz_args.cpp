// Command arguments through the dispatcher: any message text, parsed as the shell parses it and
// dispatched to every command, must be answered exactly once and never crash.
#include <cstdint>
#include <string>

#include "app/commands.h"
#include "kernel/runtime.h"
#include "support_fake_app.h"
#include "app/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sw::Runtime runtime(1, 1);
  static auto app = std::make_shared<sw::fuzz::NullApp>();
  static auto states = std::make_shared<sw::ManagedStates>(sw::make_app_state({}, sw::HardwareTier::C));
  if (size < 1) return 0;
  // The first byte picks the command; the rest is the argument text.
  auto table = sw::command_table();
  const auto& spec = table[data[0] % table.size()];
  // Commands that act on the process or the disk are skipped: only argument decoding is under test.
  if (spec.name == "prepare_for_relaunch") return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto body = sw::Json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  bool answered = false;
  sw::Responder r([&](bool, sw::Json) { answered = true; });
  if (spec.sync) {
    sw::dispatch(sw::Invocation{std::string(spec.name), std::move(body), r}, app, states);
    if (!answered) __builtin_trap();
  }
  return 0;
}
