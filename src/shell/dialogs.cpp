// The native file dialogs and the file manager.
#include "shell/gtk_shell_class.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace sw::shell {

void GtkShell::file_dialog(bool save, FileDialogOptions o, DialogDone done) {
  if (test_dialog(save, o, done)) return;
  // GTK may be used only on its own thread, so the dialog is built in a queued job, which also
  // keeps the shell alive until it has run.
  queue_.post([self = shared_from_this(), save, o = std::move(o), done = std::move(done)]() mutable {
    auto* chooser = gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(self->window_),
                                                save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                save ? "_Save" : "_Open", "_Cancel");
    auto* fc = GTK_FILE_CHOOSER(chooser);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // The caller's folder wins, then Downloads, then Documents; with none of them GTK chooses
    // where to start.
    auto folder = o.directory ? o.directory : self->user_dir(UserDir::Downloads);
    if (!folder) folder = self->user_dir(UserDir::Documents);
    if (folder) gtk_file_chooser_set_current_folder(fc, folder->c_str());
    if (save && !o.file_name.empty()) gtk_file_chooser_set_current_name(fc, o.file_name.c_str());
    for (auto& [name, exts] : o.filters) {
      auto* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      for (auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    // The signal carries only a raw pointer, so the callback moves to the heap. The response
    // handler takes ownership back and frees it, which allows for one response per dialog.
    auto* pending = new DialogDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<DialogDone> cb(static_cast<DialogDone*>(p));
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // GTK gives null for a choice without a local path; the callback then
                         // gets an empty optional, just as after a cancel.
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = f;
                           g_free(f);
                         }
                       }
                       (*cb)(std::move(chosen));
                       // Showing the dialog does not take over the reference from
                       // gtk_file_chooser_native_new, so it is held until the response and dropped
                       // here.
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Status GtkShell::reveal_in_file_manager(const std::filesystem::path& file) {
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      const char* uris[] = {uri, nullptr};
      // This call holds the calling thread for up to 3000 ms. A null reply, from an error or a
      // timeout, leads on to xdg-open below.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                3000, nullptr, nullptr);
      g_free(uri);
      if (r) {
        g_variant_unref(r);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  } else {
    g_clear_error(&err);
  }
  // No file manager on the bus: open the folder with the desktop's handler (no shell involved).
  std::string folder = file.parent_path().string();
  char prog[] = "xdg-open";
  // The folder is passed as one argument, so spaces or quotes in its name need no escaping.
  char* argv[] = {prog, folder.data(), nullptr};
  pid_t pid;
  // Zero means only that the process was started; the exit status of xdg-open is not looked at.
  if (int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
    return fail("The file manager could not be opened: " + std::string(g_strerror(rc)) + ".");
  // A child that has ended stays a zombie until it is waited for; the detached thread does this
  // without holding the caller.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace sw::shell
