// The script injected at document start into the top frame: the bridge object the page talks through.
#pragma once
#include <string_view>

namespace sw::shell {

// Name of the object on `window`, and of the script-message handler behind it.
inline constexpr std::string_view kBridgeObject = "__STILLWEND__";
inline constexpr std::string_view kMessageHandler = "stillwend";

std::string_view bridge_script();

}  // namespace sw::shell
