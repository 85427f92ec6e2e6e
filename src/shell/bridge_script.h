// The scripts injected at document start into the top frame: the bridge object the page talks through,
// and the relay that hands its messages to the shell.
#pragma once
#include <string>
#include <string_view>

namespace sw::shell {

// Name of the object on `window`, and of the script-message handler behind it.
inline constexpr std::string_view kBridgeObject = "__STILLWEND__";
inline constexpr std::string_view kMessageHandler = "stillwend";
// The script world the handler is registered in (page scripts never see it), and the event on the top
// document by which the bridge hands its messages to the relay there.
inline constexpr std::string_view kChannelWorld = "stillwend-channel";
inline constexpr std::string_view kRelayEvent = "stillwend-message";

// The script, holding `key`: every message it sends carries the key, and the shell answers only
// messages that do. The script, and so the key, is in the top frame only. A Uint8Array argument is
// sent as the body of a POST to the shell's upload address, and the message names the upload; with
// `byte_lists` it is written into the message as the list of its numbers instead (the earlier route,
// kept for reference measurements).
std::string bridge_script(std::string_view key, bool byte_lists = false);

// The relay in kChannelWorld of the top frame: the one sender the handler has. It posts each message
// the bridge hands it with its document's own origin in front ("<origin>\n<message>").
std::string relay_script();

}  // namespace sw::shell
