// Resumable, verified model downloads: partial files, Range resume, one mirror retry, size caps, the
// free-space gate, progress records, pause, and the two download commands.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "catalog/catalog.h"
#include "catalog/plans.h"
#include "net/http_client.h"

namespace sw {

struct DownloadProgress {
  std::string fileId;
  std::string displayName;
  std::string filename;
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  double percent = 0;
  double speedBytesPerSec = 0;
  std::string phase;
  std::optional<std::string> message;
};

DownloadProgress make_download_progress(const ModelFileSpec& spec, std::uint64_t downloaded, std::uint64_t total,
                                        std::string phase, std::optional<std::string> message, double speed = 0);
Json to_json(const DownloadProgress& p);

// Where progress records go; `drop_errors` sinks never send "error" records (the optional draft).
struct ProgressSink {
  std::string event;
  bool drop_errors = false;
  void operator()(AppHandle& app, const DownloadProgress& p) const;
};
ProgressSink emit_model_download_progress();
ProgressSink emit_draft_download_progress();

inline constexpr const char* kPausedByUser = "Download paused by user";

Result<std::filesystem::path> models_dir(const AppHandle& app);
std::filesystem::path partial_file_name(const std::filesystem::path& path);
Status ensure_free_space(const std::filesystem::path& dir, std::uint64_t needed, std::string_view name);
// Options of the download client: user agent, 30 s connect, a stall check (under 1 KiB/s for 60 s
// fails), no overall limit, and the download redirect policy.
HttpOptions download_client_options();
Result<HttpClient> build_download_client(HttpOptions options = download_client_options());
std::optional<std::string> model_download_redirect_policy(const std::vector<std::string>& visited, const std::string& next);
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_content_range(const HttpResponseHead& head);

Task<Result<std::filesystem::path>> download_file(std::shared_ptr<AppHandle> app, std::shared_ptr<const HttpClient> client,
                                                  std::filesystem::path dir, ModelFileSpec spec, CancelFlag cancel,
                                                  ProgressSink sink);
Task<Status> verify_downloaded_file(std::shared_ptr<AppHandle> app, ModelFileSpec spec, std::filesystem::path path,
                                    CancelFlag cancel, ProgressSink sink, std::optional<std::string> precomputed = {});
// Before a transfer: the refusal when the final file of `spec` is present, another installed catalog
// entry (not `own_id`) uses a file of that name under another digest, and the file is that entry's (it
// hashes to that digest). The download would otherwise judge the file against `spec` and remove it.
Task<Status> check_shared_file(std::vector<CatalogModelEntry> entries, std::string own_id, ModelFileSpec spec,
                               std::filesystem::path dir);

// `guard` is asked before every connection (the Air-Gap Mode check of the caller's purpose).
Task<Result<ModelPaths>> run_model_download(std::shared_ptr<AppHandle> app, ModelPlan plan, CancelFlag cancel,
                                            bool include_draft, ConnectionGuard guard);

Task<Result<Json>> download_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                            std::string model_id, bool include_draft);
Task<Result<Json>> start_model_download(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, bool include_draft);

}  // namespace sw
