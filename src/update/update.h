// The signed self-update: the release manifest on the release host, the package URL rule, the
// download with progress callbacks, minisign verification against the pinned key (the signature must
// state the announced version), and the atomic replacement of the installed application directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/privacy_state.h"
#include "util/json.h"
#include "util/result.h"

namespace sw {

// The manifest's platform key of this build's package (a .tar.gz of the application directory).
inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";
inline constexpr const char* kUpdateManifestPath = "/stillwend/latest.json";
inline constexpr std::size_t kUpdateManifestCap = 65536;
inline constexpr std::uint64_t kUpdatePackageCap = 1ull << 30;

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;  // already in the display form
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};

// The installed application directory holds the main program under this name and a marker file
// naming the application; only such a directory is ever replaced by an update.
inline constexpr const char* kMainProgramName = "Quillet-Zendri-Stillwend";
inline constexpr const char* kInstallMarkerName = ".stillwend-app";
inline constexpr const char* kInstallMarkerText = "com.tavimoor.desktop\n";

// The running program's own path, resolved once (the first call should come at start-up): after an
// update swapped the application directory, the same path names the new program.
const std::filesystem::path& running_program_path();
// True when `dir` carries the marker file with the application's name.
bool is_marked_install_dir(const std::filesystem::path& dir);
// Whether an update may replace `dir`: not the package manager's, marked, and its parent and itself
// writable by this process.
// Fails with one sentence for the user.
// A folder the system's package manager lists as its own (dpkg's file lists of the stillwend package
// in `dpkg_info`) is refused first, even for root.
Status check_install_target(const std::filesystem::path& dir);
Status check_install_target(const std::filesystem::path& dir, const std::filesystem::path& dpkg_info);
bool owned_by_package_manager(const std::filesystem::path& dir, const std::filesystem::path& dpkg_info);
// Ends this process image and starts `program` with `argv` (argv[0] is replaced by the path).
// Returns only when the program could not be started, with the reason.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);
// A new name beside the install directory for the downloaded package.
std::filesystem::path package_file_beside(const std::filesystem::path& install_dir);

// The updater's configuration: endpoint, pinned key, the version running and the directory it replaces.
struct UpdaterConfig {
  std::string host;
  std::string endpoint;
  std::string public_key;  // base64 of the two-line public-key file, or the file text
  std::string current_version;
  std::filesystem::path install_dir;
};

// The production configuration (test-hook builds may take the install directory from
// STILLWEND_TEST_INSTALL_DIR).
UpdaterConfig default_updater_config();

// "2026-11-29T22:00:00Z" -> "2026-11-29 22:00:00.0 +00:00:00"; nullopt when it does not parse.
std::optional<std::string> format_release_date(std::string_view rfc3339);
// -1, 0, 1 for dotted numeric versions (a "v" prefix and a pre-release suffix after "-" are ignored
// beyond ordering a pre-release below its release); nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// The package URL rule: https, the release host, under /stillwend/ but not its models area, no "..",
// an installer archive suffix.
bool is_trusted_package_url(const std::string& url, std::string_view host);
// Verifies a package against the key; the signature's trusted comment must state `version`.
Status verify_update_package(std::string_view public_key, std::string_view signature, std::string_view version,
                             std::string_view package);

// The same for a package file.
Status verify_update_file(std::string_view public_key, std::string_view signature, std::string_view version,
                          const std::filesystem::path& package);

class Updater {
 public:
  static Result<Updater> build(UpdaterConfig config, std::shared_ptr<PrivacyState> privacy, std::string purpose);
  // nullopt when no newer release exists.
  Result<std::optional<UpdateInfo>> check() const;
  // Downloads the package into the new file `file` (streamed to disk under the cap) and verifies it.
  // on_chunk(length, total) per chunk, on_finish() after the last.
  Status download(const UpdateInfo& update, const std::filesystem::path& file,
                  const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                  const std::function<void()>& on_finish) const;
  // Verifies the package file again and replaces the install directory atomically with its contents;
  // the directory must be marked and the package must hold the marker and the main program.
  Status install(const UpdateInfo& update, const std::filesystem::path& package) const;
  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig c, std::shared_ptr<PrivacyState> p, std::string purpose)
      : config_(std::move(c)), privacy_(std::move(p)), purpose_(std::move(purpose)) {}
  UpdaterConfig config_;
  std::shared_ptr<PrivacyState> privacy_;
  std::string purpose_;
};

// The start of `check`'s failure when the host answered with another status than success; the
// status follows.
inline constexpr std::string_view kManifestStatusFailure = "manifest request failed with status: ";

Json update_info_json(const UpdateInfo& u);

}  // namespace sw
