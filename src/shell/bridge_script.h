// The script injected at document start into the top frame: the bridge object the page talks through.
#pragma once
#include <string>
#include <string_view>

namespace sw::shell {

// Name of the object on `window`, and of the script-message handler behind it.
inline constexpr std::string_view kBridgeObject = "__STILLWEND__";
inline constexpr std::string_view kMessageHandler = "stillwend";

// The script, holding `key`: every message it sends carries the key, and the shell answers only
// messages that do. The message handler is visible in every frame of the page; the script, and so
// the key, only in the top frame. A Uint8Array argument is sent as the body of a POST to the shell's
// upload address, and the message names the upload; with `byte_lists` it is written into the
// message as the list of its numbers instead (the earlier route, kept for reference measurements).
std::string bridge_script(std::string_view key, bool byte_lists = false);

}  // namespace sw::shell
