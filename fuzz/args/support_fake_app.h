/*
 * An AppHandle for running command code without a desktop: lookups come back empty or failing, and
 * actions change nothing.
 */
#pragma once
#include "kernel/app_handle.h"

namespace sw::fuzz {
// An application handle that does nothing: no directory, no window, no events.
class NullApp : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_dir() const override { return fail("no app data dir while fuzzing"); }
  std::optional<std::filesystem::path> user_dir(UserDir) const override { return std::nullopt; }
  void emit(std::string_view, const Json&) override {}
  // Answers at once with no path, before returning, so code waiting for the dialog's result still
  // gets its one callback.
  void show_save_dialog(FileDialogOptions, DialogDone done) override { done(std::nullopt); }
  void show_open_dialog(FileDialogOptions, DialogDone done) override { done(std::nullopt); }
  bool has_window(std::string_view) const override { return false; }
  Status set_content_protection(std::string_view, bool) override { return fail("no window"); }
  Status reveal_in_file_manager(const std::filesystem::path&) override { return fail("no file manager"); }
  void request_exit(int) override {}
  void request_restart(std::filesystem::path) override {}
};
}  // namespace sw::fuzz
