/*
 * Edits the bookmark list in memory and writes it back only if an entry changed, so a failed load
 * or a list without the application leaves the disk untouched.
 */
#include "app/recent_files.h"

#include <glib.h>

namespace sw {

std::filesystem::path recent_files_list() { return std::filesystem::path(g_get_user_data_dir()) / "recently-used.xbel"; }

int forget_recent_files_of(const std::string& application, const std::filesystem::path& list) {
  GBookmarkFile* bookmarks = g_bookmark_file_new();
  int removed = 0;
  bool changed = false;
  if (g_bookmark_file_load_from_file(bookmarks, list.c_str(), nullptr)) {
    gsize count = 0;
    gchar** uris = g_bookmark_file_get_uris(bookmarks, &count);
    // The URIs are copies, so removing entries inside the loop does not disturb it.
    for (gsize i = 0; i < count; ++i) {
      if (!g_bookmark_file_has_application(bookmarks, uris[i], application.c_str(), nullptr)) continue;
      gsize apps = 0;
      gchar** names = g_bookmark_file_get_applications(bookmarks, uris[i], &apps, nullptr);
      g_strfreev(names);
      // The count includes this application: 1 means no other registered the entry, 2 means
      // another still needs it.
      if (apps <= 1) {
        if (g_bookmark_file_remove_item(bookmarks, uris[i], nullptr)) ++removed;
      } else {
        (void)g_bookmark_file_remove_application(bookmarks, uris[i], application.c_str(), nullptr);
      }
      // Shared entries need the write too, though they add nothing to the count.
      changed = true;
    }
    g_strfreev(uris);
    // Written to a temporary file and renamed over the list, as GTK writes it.
    if (changed && !g_bookmark_file_to_file(bookmarks, list.c_str(), nullptr)) removed = 0;
  }
  g_bookmark_file_free(bookmarks);
  return removed;
}

int forget_own_recent_files() {
  const char* name = g_get_application_name();
  // GLib answers null when neither an application name nor a program name is set.
  if (name == nullptr) return 0;
  return forget_recent_files_of(name, recent_files_list());
}

}  // namespace sw
