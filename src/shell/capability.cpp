/*
 * Decides whether a command from the page may go on. command_refusal first checks the sender's
 * window and page, then looks up names that start with "plugin:" through shell_command_granted,
 * which splits them into group and command and searches a fixed table. Other names pass without a
 * lookup. The answer is a sentence to show, or an empty string for yes.
 */
#include "shell/capability.h"

#include <algorithm>
#include <array>
#include <string>

namespace sw::shell {
namespace {

struct Group {
  std::string_view name;
  // An initializer_list only points at its elements. They last here because the table holding the
  // groups is static; a Group kept elsewhere needs elements that live as long as it does.
  std::initializer_list<std::string_view> commands;
};

// The granted shell commands, by group (97 in all; the SQL store's `usage` is ours).
const std::array<Group, 10>& granted_groups() {
  // A grant only gets a command past command_refusal: GtkShell::route still rejects those it has
  // no handler for, such as plugin:tray|new.
  static const std::array<Group, 10> groups{{
      {"sql", {"load", "execute", "select", "close", "usage"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  }};
  return groups;
}

}  // namespace

bool shell_command_granted(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return false;
  command.remove_prefix(prefix.size());
  auto bar = command.find('|');
  if (bar == std::string_view::npos) return false;
  // "plugin:event|emit_to" gives the group "event" and the name "emit_to". The split is at the
  // first bar, so "plugin:sql|load|x" asks for "load|x" and is not granted.
  auto group = command.substr(0, bar), name = command.substr(bar + 1);
  // The first group with a matching name decides, so a group's commands must all stand in one
  // entry.
  for (const auto& g : granted_groups())
    if (g.name == group) return std::find(g.commands.begin(), g.commands.end(), name) != g.commands.end();
  return false;
}

std::string command_refusal(std::string_view command, std::string_view window, bool local_page) {
  if (window != kMainWindow || !local_page) return "Commands are accepted only from the application's own page.";
  // The prefix test is case-sensitive, and a name without the prefix counts as an application
  // command, known or not.
  if (command.starts_with("plugin:") && !shell_command_granted(command))
    return "The command " + std::string(command) + " is not allowed for window " + std::string(window) + ".";
  return {};
}

}  // namespace sw::shell
