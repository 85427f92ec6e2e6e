// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/update_commands.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "privacy/network_guard.h"

namespace sw {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckPurpose = "Check for signed app updates";
constexpr const char* kInstallPurpose = "Check & download signed update";

Json progress_json(std::uint64_t done, std::optional<std::uint64_t> total, std::optional<double> percent) {
  Json j = Json::object();
  j["downloadedBytes"] = done;
  j["totalBytes"] = total ? Json(*total) : Json(nullptr);
  j["percent"] = percent ? Json(*percent) : Json(nullptr);
  return j;
}

struct CheckJob {
  UpdaterConfig config;
  std::shared_ptr<PrivacyState> privacy;
  std::string purpose;
  // Outer error: the updater could not be built; inner: the check's own result.
  Result<Result<std::optional<UpdateInfo>>> operator()() const {
    auto u = Updater::build(config, privacy, purpose);
    if (!u) return fail(u.error());
    return u->check();
  }
};

struct DownloadJob {
  UpdaterConfig config;
  std::shared_ptr<PrivacyState> privacy;
  std::shared_ptr<AppHandle> app;
  UpdateInfo update;
  fs::path file;
  Status operator()() const {
    auto u = Updater::build(config, privacy, kInstallPurpose);
    if (!u) return fail(u.error());
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
      std::uint64_t cur = counter->load(), next;
      do {
        next = cur > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : cur + n;
      } while (!counter->compare_exchange_weak(cur, next));
      std::optional<double> pct;
      if (total && *total != 0) pct = std::min(static_cast<double>(next) / static_cast<double>(*total) * 100.0, 100.0);
      app->emit("update-download-progress", progress_json(next, total, pct));
    };
    auto on_finish = [&] {
      auto n = counter->load();
      app->emit("update-download-progress", progress_json(n, n ? std::optional<std::uint64_t>(n) : std::nullopt, 100.0));
    };
    return u->download(update, file, on_chunk, on_finish);
  }
};

struct StopJob {
  std::shared_ptr<AppState> state;
  void operator()() const { stop_all_activity(*state); }
};

// Releases the install flag (release store) on every ending but the restart.
struct InstallFlag {
  CancelFlag flag;
  ~InstallFlag() { if (flag) flag->store(false, std::memory_order_release); }
};

struct InstallJob {
  UpdaterConfig config;
  UpdateInfo update;
  fs::path package;
  Status operator()() const {
    auto u = Updater::build(config, nullptr, kInstallPurpose);
    if (!u) return fail(u.error());
    return u->install(update, package);
  }
};

// The downloaded package beside the install folder, removed on every ending.
struct PackageFile {
  fs::path path;
  ~PackageFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// The jobs are built outside the coroutines: g++ 12 mishandles braced initialisation in coroutine bodies.
CheckJob make_check_job(const UpdaterConfig& c, std::shared_ptr<PrivacyState> p, const char* purpose) {
  return CheckJob{c, std::move(p), purpose};
}
DownloadJob make_download_job(const UpdaterConfig& c, std::shared_ptr<PrivacyState> p, std::shared_ptr<AppHandle> app,
                              const UpdateInfo& u, const fs::path& file) {
  return DownloadJob{c, std::move(p), std::move(app), u, file};
}
InstallJob make_install_job(const UpdaterConfig& c, const UpdateInfo& u, const fs::path& package) {
  return InstallJob{c, u, package};
}
Json up_to_date_json() {
  Json up = Json::object();
  up["status"] = "up_to_date";
  return up;
}

// An outer failure (a panicked worker) stays as it is; an inner one gains `prefix`.
template <class T>
Result<T> flatten(Result<Result<T>> r, std::string_view prefix) {
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail(std::string(prefix) + r->error());
  return std::move(**r);
}

Status flatten(Result<Status> r, std::string_view prefix) {
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail(std::string(prefix) + r->error());
  return {};
}

using CheckRun = Result<Result<Result<std::optional<UpdateInfo>>>>;  // panic, build, check

// The network log's outcome of a check. A host that answered is not called unreachable: its 404 says
// that no release is published, another status is named.
std::string check_outcome(const Result<std::optional<UpdateInfo>>& checked) {
  if (checked) return *checked ? "update available" : "up to date";
  const std::string& why = checked.error();
  if (why.rfind(kManifestStatusFailure, 0) != 0) return "unreachable/error";
  const std::string status = why.substr(kManifestStatusFailure.size());
  if (status.rfind("404", 0) == 0) return "no release published (HTTP 404)";
  return "error (HTTP " + status.substr(0, status.find(' ')) + ")";
}

// The check command's ending: the log entry, then the answer.
Result<Json> finish_check(PrivacyState& privacy, const std::string& host, CheckRun ran) {
  if (!ran) return fail(std::move(ran.error()));
  if (!*ran) return fail("Failed to initialize signed updater: " + ran->error());
  auto& checked = **ran;
  append_network_log(privacy, host, kCheckPurpose, check_outcome(checked));
  if (!checked) return fail("Could not check " + host + " for updates: " + checked.error());
  if (!*checked) return Json(nullptr);
  return update_info_json(**checked);
}

// The install command's check: the update to fetch, nullopt when up to date, or the error sentence.
Result<std::optional<UpdateInfo>> install_candidate(const std::string& host, CheckRun ran) {
  if (!ran) return fail(std::move(ran.error()));
  if (!*ran) return fail("Failed to initialize signed updater: " + ran->error());
  auto& checked = **ran;
  if (!checked) return fail("Could not check " + host + " for the signed update: " + checked.error());
  if (*checked && !is_trusted_package_url((*checked)->url, host))
    return fail("Refused update download from untrusted release host or path.");
  return std::move(*checked);
}

std::string with_host(std::string_view a, const std::string& host, std::string_view b) {
  return std::string(a) + host + std::string(b);
}

}  // namespace

// The coroutines only sequence the steps; messages are built in the helpers above (g++ 12 mishandles
// some temporaries in coroutine bodies).
Task<Result<Json>> run_check_signed_update(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, UpdaterConfig config) {
  (void)app;
  std::string host = config.host;
  auto refusal = air_gap_guard(*state->privacy, host, kCheckPurpose);
  if (refusal) co_return fail(std::move(*refusal));
  auto job = make_check_job(config, state->privacy, kCheckPurpose);
  auto panic_format = with_host("Could not check ", host, " for updates: {}");
  auto ran = co_await run_blocking_caught(std::move(job), std::move(panic_format));
  co_return finish_check(*state->privacy, host, std::move(ran));
}

Task<Result<Json>> run_verify_and_install_update(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                                 UpdaterConfig config) {
  std::string host = config.host;
  auto refusal = air_gap_guard(*state->privacy, host, kInstallPurpose);
  if (refusal) co_return fail(std::move(*refusal));
  if (!try_take_busy(*state->update_install_busy)) co_return fail(std::string("An update installation is already in progress."));
  InstallFlag busy;
  busy.flag = state->update_install_busy;
  // Refused before anything is fetched: only an installed, writable application folder is replaced.
  auto target = check_install_target(config.install_dir);
  if (!target) co_return fail(std::move(target.error()));
  append_network_log(*state->privacy, host, "Signed update check & verification", "initiated");

  auto check = make_check_job(config, state->privacy, kInstallPurpose);
  auto check_panic = with_host("Could not check ", host, " for the signed update: {}");
  auto ran = co_await run_blocking_caught(std::move(check), std::move(check_panic));
  auto candidate = install_candidate(host, std::move(ran));
  if (!candidate) co_return fail(std::move(candidate.error()));
  if (!*candidate) co_return up_to_date_json();
  UpdateInfo update = std::move(**candidate);

  PackageFile package;
  package.path = package_file_beside(config.install_dir);
  auto download = make_download_job(config, state->privacy, app, update, package.path);
  std::string download_panic = "Signed update download failed: {}";
  auto got = co_await run_blocking_caught(std::move(download), std::move(download_panic));
  auto downloaded = flatten(std::move(got), "Signed update download failed: ");
  if (!downloaded) co_return fail(std::move(downloaded.error()));

  // Nothing of the engine or dictation may touch files while the directory is replaced. The stop
  // waits for the engine to drain, so it runs on the blocking pool.
  StopJob stop;
  stop.state = state;
  std::string stop_panic = "{}";
  (void)co_await run_blocking_caught(std::move(stop), std::move(stop_panic));

  auto install = make_install_job(config, update, package.path);
  std::string install_panic = "Update installer task panicked: {}";
  auto done = co_await run_blocking_caught(std::move(install), std::move(install_panic));
  auto installed = flatten(std::move(done), "Failed to install verified update package: ");
  if (!installed) co_return fail(std::move(installed.error()));
  // The restart does not come back; the flag stays taken so no second install starts meanwhile.
  busy.flag.reset();
  note_pending_restart(config.install_dir / kMainProgramName);
  app->request_restart(config.install_dir / kMainProgramName);
  co_return Json(nullptr);
}

}  // namespace sw
