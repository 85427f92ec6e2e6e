#include "app/export.h"

#include "util/trim.h"
#include "util/utf8.h"
#include "util/write_all.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace sw {

namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

bool has_md_extension(const fs::path& p) {
  auto ext = p.extension().string();  // ".md" or empty
  return ext.size() == 3 && ascii_iequals(ext, ".md");
}

// Components of a path with empty and "." pieces dropped, for comparisons that ignore redundancy.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The path the dialog's choice is written to: a chosen ".md" path stays, anything else gains ".md".
fs::path export_target(const fs::path& chosen, bool& renamed) {
  renamed = false;
  if (has_md_extension(chosen)) return chosen;
  renamed = true;
  auto name = chosen.filename().string();
  if (name.empty() || name == "." || name == "..") return chosen.parent_path() / "quillet-chat.md";
  return chosen.parent_path() / (name + ".md");
}

// Writes the whole content. A path the user chose exactly is created or truncated; a path we derived
// from the choice (".md" appended) is only ever created, so an existing file the user never picked is
// not overwritten. Only a regular file is written: never through a symbolic link at the chosen name
// (it would write wherever the link points), nor into a pipe or a device.
Status write_export(const fs::path& path, const std::string& content, bool create_only) {
  auto refused = [&](const char* what) {
    return fail("Failed to write export file " + path.string() + ": it is " + what + ", not a regular file; choose another name.");
  };
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create_only ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  auto failed = [&](int err) { return fail("Failed to write export file " + path.string() + ": " + os_error_text(err)); };
  if (fd < 0 && errno == ELOOP) return refused("a symbolic link");
  if (fd < 0 && errno == ENXIO) return refused("a special file");  // a pipe nobody reads
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused("a special file");
  }
  // Truncated only once it is known to be a regular file.
  if (!create_only && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (int err = write_all(fd, content); err != 0) {
    ::close(fd);
    return failed(err);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

void record_export(AppState& state, const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return;
  std::lock_guard lock(state.exported_files_mu);
  auto& list = state.exported_files;
  if (is_exported_path(canonical, list)) return;
  list.push_back(std::move(canonical));
  if (list.size() > kExportedFilesMax) list.erase(list.begin());
}

bool lies_under(const fs::path& file, const fs::path& folder) {
  auto f = components(file), d = components(folder);
  return d.size() <= f.size() && std::equal(d.begin(), d.end(), f.begin());
}

// The save dialog's request. Built outside the coroutine: g++ 12 mishandles initializer lists
// inside coroutine bodies.
FileDialogOptions export_dialog_options(const AppHandle& app, std::string_view suggested) {
  FileDialogOptions options;
  options.title = "Export Chat as Markdown";
  options.file_name = default_export_file_name(suggested);
  options.filters.emplace_back("Markdown", std::vector<std::string>{"md"});
  if (auto d = app.user_dir(UserDir::Downloads)) options.directory = *d;
  else if (auto docs = app.user_dir(UserDir::Documents)) options.directory = *docs;
  return options;
}

// Shows the save dialog and hands its answer to `reply` once. A dialog that drops its callback
// without answering gives the empty outer optional ("closed unexpectedly").
struct DialogStart {
  using Choice = std::optional<std::optional<fs::path>>;
  std::shared_ptr<AppHandle> app;
  FileDialogOptions options;

  template <class Reply>
  void operator()(Reply reply) {
    struct Once {
      std::optional<Reply> fn;
      ~Once() { if (fn) (*fn)(Choice{}); }
    };
    auto once = std::make_shared<Once>();
    once->fn.emplace(std::move(reply));
    app->show_save_dialog(std::move(options), [once](std::optional<fs::path> p) {
      auto fn = std::move(*once->fn);
      once->fn.reset();
      fn(Choice{std::move(p)});
    });
  }
};

}  // namespace

std::string default_export_file_name(std::string_view suggested) {
  auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (std::size_t i = 0; i < suggested.size();) {
    auto cp = next_code_point(suggested, i);
    if (cp && *cp < 0x80 && (std::isalnum(static_cast<int>(*cp)) || *cp == '-' || *cp == '.' || *cp == '_'))
      name.push_back(static_cast<char>(*cp));
    else if (cp && is_white_space(*cp))
      name.push_back('-');
    else
      name.push_back('_');
  }
  auto trim = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!name.empty() && trim(name.back())) name.pop_back();
  std::size_t lead = 0;
  while (lead < name.size() && trim(name[lead])) ++lead;
  name.erase(0, lead);
  if (name.size() >= 3 && (name.ends_with(".md") || name.ends_with(".MD"))) name.resize(name.size() - 3);
  if (name.size() > kExportMaxStem) name.resize(kExportMaxStem);
  if (name.empty()) name = "stillwend-chat-export";
  return name + ".md";
}

bool is_exported_path(const fs::path& path, const std::vector<fs::path>& recorded) {
  auto parts = components(path);
  return std::any_of(recorded.begin(), recorded.end(), [&](const fs::path& r) {
    return r.native() == path.native() || components(r) == parts;
  });
}

Task<Result<Json>> run_export_chat_file(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::string suggested, std::string content) {
  if (content.size() > kExportMaxBytes) co_return fail("Export content exceeds the 50 MB safety limit.");

  using Choice = DialogStart::Choice;
  DialogStart start{app, export_dialog_options(*app, suggested)};
  Choice choice = co_await await_callback<Choice>(std::move(start));
  if (!choice) co_return fail("Save dialog closed unexpectedly.");
  if (!*choice) co_return Json(nullptr);

  bool renamed = false;
  auto target = export_target(**choice, renamed);
  auto job = [target, body = std::move(content), renamed] { return write_export(target, body, renamed); };
  std::string panic_format = "Export write task panicked: {}";
  auto written = co_await run_blocking_caught(std::move(job), std::move(panic_format));
  if (!written) co_return fail(std::move(written.error()));
  if (!*written) co_return fail(std::move(written->error()));

  record_export(*state, target);
  co_return Json(decode_utf8_lossy(target.string()));  // the path travels as a JSON string
}

Result<Json> run_reveal_exported_file(AppHandle& app, AppState& state, const std::string& file_path) {
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(file_path), ec);
  if (ec) return fail("Exported file not found: " + os_error_text(ec.value()));
  if (!fs::is_regular_file(canonical, ec)) return fail("Target path is not a file.");
  if (!has_md_extension(canonical)) return fail("Only exported Markdown files can be revealed.");

  bool recorded;
  {
    std::lock_guard lock(state.exported_files_mu);
    recorded = is_exported_path(canonical, state.exported_files);
  }
  if (!recorded) {
    std::vector<fs::path> folders;
    auto add = [&](std::optional<fs::path> p) {
      if (!p) return;
      std::error_code e;
      auto c = fs::canonical(*p, e);
      if (!e) folders.push_back(std::move(c));
    };
    add(app.user_dir(UserDir::Downloads));
    add(app.user_dir(UserDir::Documents));
    if (auto data = app.app_data_dir()) add(*data);
    bool inside = std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_under(canonical, f); });
    if (!inside) return fail("Refusing to reveal file outside user export directories.");
  }
  if (auto shown = app.reveal_in_file_manager(canonical); !shown)
    return fail("Failed to open Finder: " + shown.error());
  return Json(nullptr);
}

}  // namespace sw
