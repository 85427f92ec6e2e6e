// Which commands the page may call: every application command, and the shell commands granted to
// window "main" for the app's own pages.
#pragma once
#include <string>
#include <string_view>

namespace sw::shell {

inline constexpr std::string_view kMainWindow = "main";

// True for a "plugin:group|command" name in the granted set.
bool shell_command_granted(std::string_view command);

// Empty when the call may go on; else the refusal sentence. `local_page`: the sender is one of the
// app's own pages; `window`: the label of the sender's window.
std::string command_refusal(std::string_view command, std::string_view window, bool local_page);

}  // namespace sw::shell
