/*
 * Carries out the commands that select, switch, delete and import models and that fetch the vision
 * projector. Each one works out a plan from the catalog and the shared state, changes files or the
 * engine to match, and answers with a fresh status. The model operation lock keeps their engine
 * and selection changes apart; the separate busy flag covers file transfers and is also taken by
 * deletion. Where both are held at once, the lock is taken first. The projector download runs
 * without the lock and takes it only afterwards, so it checks the plan again before loading.
 */
#include "app/model_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "app/status.h"
#include "catalog/integrity.h"
#include "downloader/download.h"
#include "engine/engine_load.h"
#include "engine/engine_plan.h"
#include "engine/engine_status.h"
#include "privacy/network_guard.h"

// g++ 12 misreads asio's recycling allocator of coroutine frames as a new/delete mismatch in large
// coroutines; the frame is allocated and freed by the same asio operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sw {

namespace fs = std::filesystem;

namespace {

// Fills each "{}" of `pattern` with the next argument, in order.
std::string sentence(std::string pattern, std::initializer_list<std::string_view> args) {
  std::size_t pos = 0;
  for (auto a : args) {
    pos = pattern.find("{}", pos);
    if (pos == std::string::npos) break;
    pattern.replace(pos, 2, a);
    // Skipping the inserted text keeps a "{}" inside an argument from being filled by the next
    // one. For "{} / {}" with "a" and "b", the search resumes at 1, finds the second pair at 4 and
    // gives "a / b". Arguments left over once the pairs run out are dropped.
    pos += a.size();
  }
  return pattern;
}

Result<Json> app_status_answer(const AppHandle& app, AppState& state) {
  auto status = build_app_status(app, state);
  if (!status) return fail(std::move(status.error()));
  return serialize_app_status(*status);
}

const CatalogModelEntry* find_entry_by_id(const std::vector<CatalogModelEntry>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

// Removes `path` when it is a regular file; failures are ignored.
void remove_if_regular(const fs::path& path) {
  // The error_code overload keeps a failed removal from throwing into the deletion command.
  std::error_code ec;
  if (is_regular_model_file(path)) fs::remove(path, ec);
}

Task<void> abort_ignoring_failure(EngineHandle engine) {
  // Swallowing the exception lets the caller go on to its own load or answer even when the unload
  // fails.
  try {
    co_await abort_engine_task(std::move(engine));
  } catch (...) {
  }
}

// The file names the running engine reads: the loaded primary (by its catalog entry), its draft when
// in use, and its projector file.
std::vector<std::string> files_in_use(AppState& state, const std::vector<CatalogModelEntry>& entries,
                                      const ModelPlan& plan, const EngineStatus& status) {
  std::vector<std::string> names;
  if (!status.running) return names;
  std::optional<fs::path> projector;
  {
    // The projector path is copied out so the slot's mutex is held only for this read.
    std::lock_guard l(state.engine.model_slot->mu);
    if (const auto& m = state.engine.model_slot->slot.model; m && m->projector_path) projector = m->projector_path;
  }
  if (projector) names.push_back(projector->filename().string());
  // The plan's own file names are used when the loaded model is the planned one; otherwise the
  // catalog entry with the loaded id supplies them. A loaded id found in neither place contributes
  // only its projector.
  if (status.model_id && *status.model_id == plan.primary.id) {
    names.push_back(plan.primary.filename);
    if (status.using_draft && plan.draft) names.push_back(plan.draft->filename);
  } else if (status.model_id) {
    if (const auto* e = find_entry_by_id(entries, *status.model_id)) {
      names.push_back(e->filename);
      if (status.using_draft && e->draft) names.push_back(e->draft->filename);
    }
  }
  return names;
}

// Whether an installed entry other than `deleted` reads a file of this name in any role.
bool file_used_by_other_installed(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted,
                                  const std::string& filename, const fs::path& dir) {
  for (const auto& e : entries) {
    // An entry counts as installed when its primary file is a regular file in the folder. Having
    // only its draft or projector there is not enough to hold a shared file back.
    if (e.id == deleted.id || !is_regular_model_file(dir / e.filename)) continue;
    if (e.filename == filename) return true;
    if (e.draft && e.draft->filename == filename) return true;
    if (e.visionMmproj && e.visionMmproj->filename == filename) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Who still reads a file of this name: the first other installed entry that uses it in any role, else
// the running engine.
std::string file_user(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted,
                      const std::string& filename, const fs::path& dir) {
  // The match is the same as in file_used_by_other_installed, and catalog order decides which user
  // is named. The fallback is right only for a file already known to be kept, so call this after
  // that check has said yes.
  for (const auto& e : entries)
    if (e.id != deleted.id && is_regular_model_file(dir / e.filename) &&
        (e.filename == filename || (e.draft && e.draft->filename == filename) ||
         (e.visionMmproj && e.visionMmproj->filename == filename)))
      return e.displayName;
  return "the loaded model";
}

// The answer's sentence when companion files stay because others still use them: what was removed,
// which files stay, and who uses them.
std::string kept_companions_sentence(const std::string& name, const std::vector<std::pair<std::string, std::string>>& kept) {
  // The list must not be empty, since its first element is read below to compare the users.
  std::string text = "Removed " + name + " from local storage; ";
  if (kept.size() == 1) return text + "its file " + kept[0].first + " is also used by " + kept[0].second + ", so it stays on disk.";
  const bool one_user = std::all_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == kept[0].second; });
  if (one_user) {
    text += "its files ";
    // The separator is chosen by position: nothing before the first, " and " before the last, a
    // comma otherwise. Three files read "a, b and c", two read "a and b".
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i == 0 ? "" : i + 1 == kept.size() ? " and " : ", ") + kept[i].first;
    return text + " are also used by " + kept[0].second + ", so they stay on disk.";
  }
  // With different users each file carries its own: "its file a is also used by M and its file b
  // is also used by N, so they stay on disk."
  for (std::size_t i = 0; i < kept.size(); ++i)
    text += (i == 0 ? "" : i + 1 == kept.size() ? " and " : ", ") + std::string("its file ") + kept[i].first +
            " is also used by " + kept[i].second;
  return text + ", so they stay on disk.";
}

}  // namespace

Task<void> stop_streams_and_unload(std::shared_ptr<AppState> state) {
  // Streams are cancelled before the engine is aborted, so they have been told to stop by the time
  // the model under them goes away.
  cancel_all_chat_streams(*state);
  co_await abort_ignoring_failure(state->engine);
}

bool draft_file_shared(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted, const fs::path& dir) {
  if (!deleted.draft) return false;
  // Only the draft role is compared here; a file that another entry uses in a different role is
  // caught by file_used_by_other_installed.
  for (const auto& e : entries)
    if (e.id != deleted.id && e.draft && e.draft->filename == deleted.draft->filename && is_regular_model_file(dir / e.filename))
      return true;
  return false;
}

bool vision_file_shared(const std::vector<CatalogModelEntry>& entries, const CatalogModelEntry& deleted, const fs::path& dir) {
  if (!deleted.visionMmproj) return false;
  for (const auto& e : entries)
    if (e.id != deleted.id && e.visionMmproj && e.visionMmproj->filename == deleted.visionMmproj->filename &&
        is_regular_model_file(dir / e.filename))
      return true;
  return false;
}

// ---- selection ----
Task<Result<Json>> select_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string model_id) {
  // Held until the coroutine returns, so no other command that takes this lock can change the
  // selection or the engine between the checks and the load.
  auto held = co_await state->model_operation_lock.lock();
  auto catalog = load_active_catalog(*app);
  const auto* found = find_entry_by_id(catalog.models, model_id);
  if (!found) co_return fail(sentence("Unknown certified model id '{}'.", {model_id}));
  const CatalogModelEntry entry = *found;
  if (auto reason = incompatibility_reason(entry, state->hardware))
    co_return fail(sentence("Cannot activate {}: {}", {entry.displayName, *reason}));
  auto plan = plan_from_entry(state->hardware_tier, entry);
  auto readiness = model_readiness(*app, plan);
  // All refusals up to here leave the running engine alone. A failure after the unload below
  // returns an error with the stored selection and mode unchanged, although the earlier model has
  // already been told to unload.
  if (!readiness) co_return fail(std::move(readiness.error()));
  if (!readiness->primaryReady)
    co_return fail(sentence("{} is not downloaded yet. Download it first before switching.", {entry.displayName}));
  co_await stop_streams_and_unload(state);
  auto paths = resolve_model_paths(*app, plan);
  if (!paths) co_return fail(std::move(paths.error()));
  auto loaded = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
  if (!loaded) co_return fail(std::move(loaded.error()));
  {
    // The selection and mode are stored only once the load has succeeded. Each has its own mutex,
    // and the two are not held together.
    std::lock_guard l(state->selected_model_mu);
    state->selected_model = entry.id;
  }
  {
    std::lock_guard l(state->model_mode_mu);
    state->model_mode = plan.mode;
  }
  co_return app_status_answer(*app, *state);
}

// ---- mode switch ----
Task<Result<Json>> switch_model_mode(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, ModelMode mode) {
  auto held = co_await state->model_operation_lock.lock();
  cancel_all_chat_streams(*state);
  {
    // The mode is stored and the explicit selection cleared before planning, because the plan
    // below is computed from this state. If the load then fails, the new mode remains in force.
    std::lock_guard l(state->model_mode_mu);
    state->model_mode = mode;
  }
  {
    std::lock_guard l(state->selected_model_mu);
    state->selected_model.reset();
  }
  auto plan = current_model_plan(*state, *app);
  auto readiness = model_readiness(*app, plan);
  if (!readiness) co_return fail(std::move(readiness.error()));
  auto status = engine_status_snapshot(state->engine);
  // A reload is skipped only when the healthy engine already matches the plan in model, mode and
  // vision. If the projector is ready on disk but the engine was loaded without it, the vision
  // flags differ and the model is loaded again.
  const bool serves = status.model_id && *status.model_id == plan.primary.id && status.mode == mode &&
                      status.vision_ready == readiness->visionReady && status.healthy;
  if (!serves) {
    co_await abort_ignoring_failure(state->engine);
    // When the primary file is not ready, the switch still succeeds: the old engine is unloaded,
    // nothing is loaded, and the answer is the resulting status.
    if (readiness->primaryReady) {
      auto paths = resolve_model_paths(*app, plan);
      if (!paths) co_return fail(std::move(paths.error()));
      auto loaded = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
      if (!loaded) co_return fail(std::move(loaded.error()));
    }
  }
  co_return app_status_answer(*app, *state);
}

// ---- deletion ----
Task<Result<Json>> delete_installed_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string model_id) {
  auto held = co_await state->model_operation_lock.lock();
  // The projector download holds this flag without the operation lock while it transfers, so the
  // lock alone would not keep deletion away from a file being written.
  if (!try_take_busy(*state->model_transfer_busy))
    co_return fail("Wait for the active model download to finish before deleting models.");
  BusyGuard busy(state->model_transfer_busy);
  auto plan = current_model_plan(*state, *app);
  auto status = engine_status_snapshot(state->engine);
  // Both the planned and the loaded id are refused, as the two can differ. With the engine
  // stopped, even the planned model may be deleted.
  if (status.running && (model_id == plan.primary.id || status.model_id == model_id))
    co_return fail("Switch to another installed model first before deleting the currently loaded model.");
  auto catalog = load_active_catalog(*app);
  const auto* found = find_entry_by_id(catalog.models, model_id);
  // An id that has left the catalog may still be stored as the selection, so it is cleared before
  // the error is returned.
  if (!found) {
    std::lock_guard l(state->selected_model_mu);
    if (state->selected_model == model_id) state->selected_model.reset();
    co_return fail(sentence("Unknown certified model id '{}'.", {model_id}));
  }
  const CatalogModelEntry entry = *found;
  auto dir = models_dir(*app);
  if (!dir) co_return fail(std::move(dir.error()));
  // Files are shared by name: one another installed entry or the running engine still reads stays.
  const auto in_use = files_in_use(*state, catalog.models, plan, status);
  auto keep = [&](const std::string& name) {
    return contains(in_use, name) || file_used_by_other_installed(catalog.models, entry, name, *dir);
  };
  const auto primary = *dir / entry.filename;
  // Nothing would go: say so, and who still uses the file, instead of answering as if it were deleted.
  if (is_regular_model_file(primary) && keep(entry.filename)) {
    co_return fail(sentence("{} was not deleted: its file {} is also used by {}, so it stays on disk.",
                            {entry.displayName, entry.filename, file_user(catalog.models, entry, entry.filename, *dir)}));
  }
  {
    // The selection is cleared after the refusals but before any file goes, so it stays cleared
    // even if removing the primary file then fails.
    std::lock_guard l(state->selected_model_mu);
    if (state->selected_model == model_id) state->selected_model.reset();
  }

  // This can still be false here: the primary may be missing from disk while another user claims
  // its name, and then the partial file is left alone too.
  if (!keep(entry.filename)) {
    if (is_regular_model_file(primary)) {
      std::error_code ec;
      fs::remove(primary, ec);
      // Only a failure on the primary file stops the command; failures on partial and companion
      // files are ignored.
      if (ec) co_return fail(sentence("Failed to delete {}: {}", {entry.displayName, ec.message()}));
    }
    remove_if_regular(partial_file_name(primary));
  }
  // Companion files kept on disk for another user, with that user, for the answer's sentence.
  std::vector<std::pair<std::string, std::string>> kept;
  auto keep_companion = [&](const std::string& name) {
    // Only files really on disk are listed, so the notice never mentions a companion that was not
    // downloaded.
    if (is_regular_model_file(*dir / name)) kept.emplace_back(name, file_user(catalog.models, entry, name, *dir));
  };
  if (entry.draft) {
    // The middle test looks at the plan's draft without comparing model ids. It therefore holds
    // the file back even when the loaded model is not the planned one, a case in which the in-use
    // list takes its draft from the catalog entry instead.
    const bool shared = draft_file_shared(catalog.models, entry, *dir) ||
                        (status.running && status.using_draft && plan.draft && plan.draft->filename == entry.draft->filename) ||
                        keep(entry.draft->filename);
    if (!shared) {
      remove_if_regular(*dir / entry.draft->filename);
      remove_if_regular(partial_file_name(*dir / entry.draft->filename));
    } else {
      keep_companion(entry.draft->filename);
    }
  }
  if (entry.visionMmproj) {
    const bool shared = vision_file_shared(catalog.models, entry, *dir) || keep(entry.visionMmproj->filename);
    if (!shared) {
      remove_if_regular(*dir / entry.visionMmproj->filename);
      remove_if_regular(partial_file_name(*dir / entry.visionMmproj->filename));
    } else if (!(entry.draft && entry.draft->filename == entry.visionMmproj->filename)) {
      keep_companion(entry.visionMmproj->filename);
    }
  }
  auto cs = build_catalog_status(*app, *state);
  if (!cs) co_return fail(std::move(cs.error()));
  Json answer = serialize_catalog_status(*cs);
  if (!kept.empty()) answer["notice"] = kept_companions_sentence(entry.displayName, kept);
  co_return answer;
}


// ---- import ----
std::vector<ModelFileSpec> certified_import_specs(const std::vector<CatalogModelEntry>& entries) {
  // Primaries come first, then each entry's projector and draft. A companion whose id is already
  // listed is skipped, so a projector shared by three entries appears once, with the values of the
  // first.
  auto specs = catalog_primary_specs(entries);
  auto add = [&](const std::optional<ModelFileSpec>& s) {
    if (!s) return;
    for (const auto& have : specs)
      if (have.id == s->id) return;
    specs.push_back(*s);
  };
  for (const auto& e : entries) {
    add(e.visionMmproj);
    add(e.draft);
  }
  return specs;
}

namespace {
// Copies the bytes of `source` into a new `target` with the source's permission bits. Unlike
// std::filesystem::copy_file, a failed write keeps the operating system's reason (a full disk reads
// "No space left on device", not "Input/output error").
std::error_code copy_file_bytes(const fs::path& source, const fs::path& target) {
  // errno has to be read before the next system call, since closing a descriptor could overwrite
  // it; hence each failure path saves the error first and closes afterwards.
  auto os_error = [] { return std::error_code(errno, std::system_category()); };
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error();
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    auto ec = os_error();
    ::close(in);
    return ec;
  }
  // O_TRUNC lets a leftover partial file be reused from its start. The mode given here applies
  // only to a newly created file, so the fchmod after the loop also corrects a reused one.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    auto ec = os_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = os_error();
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. With 1048576 bytes read and 1000000 written, the
    // next round writes the remaining 48576 from that offset. An interrupted call is repeated
    // without moving the offset.
    for (ssize_t off = 0; off < n && !ec;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ec = os_error();
      else off += w;
    }
    if (ec) break;
  }
  if (!ec && ::fchmod(out, st.st_mode & 07777) != 0) ec = os_error();  // the creation mode passed the umask
  // Closing can report a delayed write error, so its result counts, but it does not replace an
  // earlier and more precise one.
  if (::close(out) != 0 && !ec) ec = os_error();
  ::close(in);
  return ec;
}

bool has_gguf_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // The last dot decides and a leading dot is no extension: "model.GGUF" passes, while ".gguf" and
  // "model.gguf.part" do not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  static constexpr char kWant[] = "gguf";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWant[i]) return false;
  }
  return true;
}
}  // namespace

Result<ModelFileSpec> verify_import_candidate(const fs::path& path, std::vector<ModelFileSpec> specs) {
  // The cheap file checks come before the hash, which has to read the whole file. The match is
  // made by digest, so the picked file's name matters only for its extension.
  if (!is_regular_model_file(path)) return fail("Selected file does not exist or is not a regular file.");
  if (!has_gguf_extension(path)) return fail("Only certified .gguf model files can be imported.");
  auto digest = sha256_file(path);
  if (!digest) return fail(std::move(digest.error()));
  auto spec = find_certified_by_sha256(std::move(specs), *digest);
  if (!spec) {
    std::string lower = *digest;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the first 16 characters of the digest are shown, enough to compare by eye without
    // filling the message.
    return fail(sentence("Unrecognized or uncertified .gguf file (SHA-256: {}). Only official SHA-256 certified "
                            "private models can be imported.", {lower.substr(0, 16)}));
  }
  return *spec;
}

Status copy_imported_model(const fs::path& source, const fs::path& dir, const ModelFileSpec& spec) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(sentence("Failed to create models directory {}: {}", {dir.string(), ec.message()}));
  const auto target = dir / spec.filename;
  {
    std::error_code a, b;
    auto cs = fs::canonical(source, a);
    auto ct = fs::canonical(target, b);
    // If the target does not exist yet, its canonical call fails and the comparison is skipped.
    // Comparing canonical paths also recognises a source reached through a symbolic link or a
    // relative path.
    if (!a && !b && cs == ct) return {};  // already in place: never copied over itself
  }
  std::uint64_t needed = spec.expectedSizeBytes;
  // The source's real size is preferred; the catalog's expected size stands in only when it cannot
  // be read.
  if (auto size = fs::file_size(source, ec); !ec) needed = size;
  if (auto room = ensure_free_space(dir, needed, spec.displayName); !room) return room;
  const auto part = partial_file_name(target);
  // The bytes go to the partial name first, so the final name appears only after the copy and its
  // checksum have succeeded.
  ec = copy_file_bytes(source, part);
  if (ec) {
    std::error_code ignore;
    fs::remove(part, ignore);
    return fail(sentence("Failed to copy certified model into app storage: {}", {ec.message()}));
  }
  if (spec.expectedSha256) {
    // The copy is hashed, not the source, which catches both a source changed since it was matched
    // and bytes damaged on the way.
    auto ok = verify_model_file_sha256(part, *spec.expectedSha256);
    if (!ok) {
      std::error_code ignore;
      fs::remove(part, ignore);
      return fail(std::move(ok.error()));
    }
  }
  // Both names are in the same folder, so the rename replaces an existing target in one step and
  // no reader finds a half-written model there.
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(part, ignore);
    return fail(sentence("Failed to finalize imported model: {}", {ec.message()}));
  }
  return {};
}

bool any_fitting_parent(const std::vector<CatalogModelEntry>& entries, const std::string& id, const HardwareProfile& hw) {
  for (const auto& e : entries) {
    // One compatible entry that uses the file as projector or draft is enough; the others may be
    // too demanding for this computer.
    const bool parent = (e.visionMmproj && e.visionMmproj->id == id) || (e.draft && e.draft->id == id);
    if (parent && !incompatibility_reason(e, hw)) return true;
  }
  return false;
}

namespace {
void start_open_dialog(std::shared_ptr<AppHandle> app, FileDialogOptions options,
                       std::move_only_function<void(std::optional<std::optional<fs::path>>)> done) {
  // A move-only callable cannot be copied, so it sits behind a shared pointer that the dialog's
  // callback can hold and copy.
  auto shared = std::make_shared<decltype(done)>(std::move(done));
  // An answer channel dropped without a call counts as closed.
  struct Once {
    std::shared_ptr<std::move_only_function<void(std::optional<std::optional<fs::path>>)>> f;
    bool called = false;
    ~Once() {
      if (!called && f && *f) (*f)(std::nullopt);
    }
  };
  auto once = std::make_shared<Once>();
  once->f = std::move(shared);
  app->show_open_dialog(std::move(options), [once](std::optional<fs::path> picked) mutable {
    // The reply is delivered once: later calls return here, and the flag also stops the destructor
    // from replying again. An empty outer optional means the dialog never answered, an empty inner
    // one that the user cancelled.
    if (once->called) return;
    once->called = true;
    (*once->f)(std::optional<std::optional<fs::path>>(std::move(picked)));
  });
}

Task<Result<Json>> import_locked(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, fs::path picked) {
  // The lock is taken only after the user has picked a file, so an open dialog does not hold up
  // other model commands.
  auto held = co_await state->model_operation_lock.lock();
  if (!try_take_busy(*state->model_transfer_busy)) co_return fail("A model download or import is already in progress.");
  BusyGuard busy(state->model_transfer_busy);
  auto dir = models_dir(*app);
  if (!dir) co_return fail(std::move(dir.error()));
  auto catalog = load_active_catalog(*app);
  auto specs = certified_import_specs(catalog.models);
  // The job owns copies of the path and the specs, so it does not depend on this coroutine's
  // locals while it runs elsewhere.
  auto verify = [picked, specs]() mutable { return verify_import_candidate(picked, std::move(specs)); };
  std::string verify_panic = "Model verification task panicked: {}";
  auto matched = co_await run_blocking_caught(std::move(verify), std::move(verify_panic));
  // Two layers of result are unpacked: the outer one fails when the job threw, the inner one when
  // the verification itself refused the file.
  if (!matched) co_return fail(std::move(matched.error()));
  if (!*matched) co_return fail(std::move(matched->error()));
  const ModelFileSpec spec = **matched;

  const auto* found = find_entry_by_id(catalog.models, spec.id);
  std::optional<CatalogModelEntry> entry;
  if (found) entry = *found;
  // An id found among the entries is a primary model and must fit this computer itself. Otherwise
  // the file is a companion and needs at least one fitting parent.
  if (entry) {
    if (auto reason = incompatibility_reason(*entry, state->hardware))
      co_return fail(sentence("Verified certified model '{}', but it cannot run smoothly on this computer: {}", {spec.displayName, *reason}));
  } else if (!any_fitting_parent(catalog.models, spec.id, state->hardware)) {
    co_return fail(sentence("Verified auxiliary model '{}', but no compatible parent model can run on this computer.", {spec.displayName}));
  }
  auto uses = [&spec](const ModelPlan& p) {
    return (p.visionMmproj && p.visionMmproj->id == spec.id) || (p.draft && p.draft->id == spec.id);
  };
  {
    auto plan = current_model_plan(*state, *app);
    // The copy may replace a file the engine is reading, so the engine is unloaded first for a
    // primary model or for a companion of the current plan. Other companions leave it running.
    if (entry || uses(plan)) co_await stop_streams_and_unload(state);
  }
  auto copy = [picked, d = *dir, spec]() { return copy_imported_model(picked, d, spec); };
  std::string copy_panic = "Model import task panicked: {}";
  auto copied = co_await run_blocking_caught(std::move(copy), std::move(copy_panic));
  if (!copied) co_return fail(std::move(copied.error()));
  if (!*copied) co_return fail(std::move(copied->error()));

  ModelMode mode = current_model_mode(*state);
  if (!entry) {
    // The plan is worked out again now that the file is in place. A companion it does not use is
    // simply stored, and the engine is not touched.
    auto plan = current_model_plan(*state, *app);
    if (uses(plan)) {
      // Paths that cannot be resolved do not fail a companion import: the copy stays, nothing is
      // loaded, and the command still answers.
      if (auto paths = resolve_model_paths(*app, plan)) {
        auto loaded = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
        if (!loaded) co_return fail(std::move(loaded.error()));
      }
    }
  } else {
    auto q = default_model_plan(*state, *app, ModelMode::Quality);
    auto f = default_model_plan(*state, *app, ModelMode::Fast);
    ModelPlan plan;
    std::optional<std::string> selection;
    // A model that is a mode's default is reached through the mode alone, so the selection stays
    // empty; any other is stored by id. Fast is tested first and therefore wins when both modes
    // share one default.
    if (spec.id == f.primary.id) {
      plan = f;
      plan.mode = ModelMode::Fast;
    } else if (spec.id == q.primary.id) {
      plan = q;
      plan.mode = ModelMode::Quality;
    } else {
      plan = plan_from_entry(state->hardware_tier, *entry);
      selection = spec.id;
    }
    auto paths = resolve_model_paths(*app, plan);
    if (!paths) co_return fail(std::move(paths.error()));
    auto loaded = co_await ensure_model_loaded(state->engine, plan, std::move(*paths), state->hardware);
    if (!loaded) co_return fail(std::move(loaded.error()));
    {
      std::lock_guard l(state->selected_model_mu);
      // Assigning an empty value here also clears an earlier explicit selection, which would
      // otherwise outlive the import of a default model.
      state->selected_model = selection;
    }
    {
      std::lock_guard l(state->model_mode_mu);
      state->model_mode = plan.mode;
    }
    mode = plan.mode;
  }
  auto snapshot = build_app_status(*app, *state);
  if (!snapshot) co_return fail(std::move(snapshot.error()));
  Json out = Json::object();
  out["modelName"] = spec.displayName;
  out["mode"] = std::string(model_mode_name(mode));
  out["snapshot"] = serialize_app_status(*snapshot);
  co_return out;
}
}  // namespace

Task<Result<Json>> import_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  FileDialogOptions options;
  options.title = kImportDialogTitle;
  options.filters = {{"GGUF Model", {"gguf"}}};
  options.directory = app->user_dir(UserDir::Downloads);
  using Answer = std::optional<std::optional<fs::path>>;
  auto start = [app, options](auto done) mutable { start_open_dialog(app, std::move(options), std::move(done)); };
  Answer answer = co_await await_callback<Answer>(std::move(start));
  if (!answer) co_return fail("File picker closed unexpectedly.");
  // Cancelling is not an error: the command answers null and no lock or flag has been taken yet.
  if (!*answer) co_return Json(nullptr);
  co_return co_await import_locked(std::move(app), std::move(state), std::move(**answer));
}

// ---- vision projector ----
Task<Result<Json>> download_vision_projector(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // This plan is read without the operation lock, so it may be out of date by the end of the
  // transfer; it is compared with a new one below.
  auto plan = current_model_plan(*state, *app);
  if (!plan.visionMmproj)
    co_return fail(sentence("{} is a text-only model. Switch to Qwen3.5 9B, Gemma 4, or Inkling 2 Mini for offline vision.", {plan.primary.displayName}));
  const ModelFileSpec spec = *plan.visionMmproj;
  static constexpr const char* kProjectorPurpose = "Download certified offline vision projector (mmproj)";
  auto privacy = state->privacy;
  if (auto refused = air_gap_guard(*privacy, release_host(), kProjectorPurpose)) co_return fail(std::move(*refused));
  if (!try_take_busy(*state->model_transfer_busy)) co_return fail("A model download is already in progress.");
  Status transfer;
  {
    BusyGuard busy(state->model_transfer_busy);
    // The cancel flag is cleared before the guard is asked again: Air-Gap Mode switched on from here on
    // raises the flag or is seen by the guard, so it always stops this download.
    state->model_download_cancel->store(false, std::memory_order_release);
    // This refusal returns directly, without a log entry. Later failures inside the block are
    // stored in the transfer result instead, so that they reach the network log at its end.
    if (auto refused = air_gap_guard(*privacy, release_host(), kProjectorPurpose)) co_return fail(std::move(*refused));
    auto options = download_client_options();
    // The client gets the guard as well, so the rule can be applied to the host it is about to
    // contact. The closure holds its own copy of the privacy pointer.
    options.guard = [privacy](std::string_view host) { return air_gap_guard(*privacy, host, kProjectorPurpose); };
    auto dir = models_dir(*app);
    if (!dir) {
      transfer = fail(std::move(dir.error()));
    } else {
      std::error_code ec;
      fs::create_directories(*dir, ec);
      if (ec) {
        transfer = fail(sentence("Failed to create models directory {}: {}", {dir->string(), ec.message()}));
      } else if (auto client = build_download_client(std::move(options)); !client) {
        transfer = fail(std::move(client.error()));
      } else if (auto free = co_await check_shared_file(load_active_catalog(*app).models, plan.primary.id, spec, *dir); !free) {
        transfer = fail(std::move(free.error()));  // a verified file another installed entry uses stays
      } else {
        auto shared_client = std::make_shared<const HttpClient>(std::move(*client));
        auto sink = emit_model_download_progress();
        auto got = co_await download_file(app, shared_client, *dir, spec, state->model_download_cancel, sink);
        if (!got) transfer = fail(std::move(got.error()));
      }
    }
    std::string host = sentence("{} / {}", {release_host(), mirror_host()});
    std::string purpose = sentence("Download {} (SHA-256 verified)", {spec.displayName});
    // The entry names both possible hosts, since the result does not tell which one served the
    // file, and it is written for failed and cancelled transfers too.
    append_network_log(*state->privacy, std::move(host), std::move(purpose), transfer ? "ok" : "error/cancelled");
  }
  if (!transfer) co_return fail(std::move(transfer.error()));

  auto held = co_await state->model_operation_lock.lock();
  auto plan2 = current_model_plan(*state, *app);
  // The user may have switched models during the download. The engine is reloaded only if the same
  // primary still wants this projector; otherwise the file stays on disk and the current status is
  // returned.
  if (plan2.primary.id == plan.primary.id && plan2.visionMmproj && plan2.visionMmproj->id == spec.id) {
    if (auto paths = resolve_model_paths(*app, plan2)) {
      cancel_all_chat_streams(*state);
      auto loaded = co_await ensure_model_loaded(state->engine, plan2, std::move(*paths), state->hardware);
      if (!loaded) co_return fail(std::move(loaded.error()));
      // The load can succeed without vision, so that case gets its own error; the downloaded file
      // is kept for another try.
      if (!loaded->vision_ready)
        co_return fail("Vision projector downloaded and SHA-256 verified, but failed to initialize in memory. Close other "
                       "GPU apps or switch models and retry.");
    }
  }
  co_return app_status_answer(*app, *state);
}

}  // namespace sw
