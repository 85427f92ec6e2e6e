// Privacy settings (settings.json in `privacy`), the privacy status, and the three privacy commands.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/privacy_state.h"
#include "util/json.h"
#include "util/result.h"

namespace sw {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kDbEncryptionScheme = "AES-256-GCM (Linux Secret Service keyring)";
// The reason a Linux shell gives when asked to shield a window from capture: there is no such facility.
inline constexpr const char* kNoContentProtectionOnLinux =
    "Linux offers no screen-capture protection (X11 and Wayland have no way to keep a window out of a capture), so the "
    "shield was not turned on.";

struct PersistedPrivacySettings {
  bool air_gap = false;
  bool screen_shield = false;
};

// The written form: pretty JSON, two-space indent, no final line feed.
std::string serialize_privacy_settings(const PersistedPrivacySettings& s);
// An object (both keys optional, other keys ignored, a known key twice refused) or an array of up to two
// booleans in the order airGap, screenShield, with only white space around it. The error is the reason.
Result<PersistedPrivacySettings> parse_privacy_settings(std::string_view text);
// "settings.json.<32 hex digits of a random version-4 UUID>.tmp" beside the settings file.
std::filesystem::path privacy_settings_tmp_path(const std::filesystem::path& settings);

// Asks the keyring to unlock (its own prompt, waited for up to kKeychainUnlockTimeout) on a thread of
// its own, never on the shared blocking pool, and calls `done` from that thread with whether it is
// unlocked afterwards. A call while an unlock is under way joins it: one prompt, one answer for all.
void join_keychain_unlock(const std::shared_ptr<PrivacyState>& privacy, std::function<void(bool)> done);

// Writes the switches (the current ones, with the given overrides) to the settings file and only then
// puts them in force; without a settings path they are only put in force. On a failed write nothing
// changes and the error is returned. Writers are serialised by the settings-path lock.
Status apply_privacy_settings(PrivacyState& privacy, std::optional<bool> air_gap, std::optional<bool> screen_shield);
// Writes the switches as they are.
Status persist_privacy_settings(PrivacyState& privacy);

// Start-up: records the settings path and restores both switches from the file. A missing file leaves
// both off. A file that exists but cannot be read or is not valid keeps Air-Gap Mode ON (no connection
// is allowed on a setting we cannot read) and records the problem, which the status reports.
void restore_privacy_settings(PrivacyState& privacy, const std::filesystem::path& settings_path);

struct PrivacyStatus {
  bool db_encryption_active = false;
  std::string db_encryption_scheme = kDbEncryptionScheme;
  // "ready" (the chat key is at hand), "unavailable" (a keyring answers but is locked or refuses) or
  // "missing" (no keyring service answers at all).
  std::string keyring_state = "missing";
  bool secure_delete_enabled = true;
  bool screen_shield_enabled = false;
  bool air_gap_enabled = false;
  bool process_hardening_active = true;
  std::uint64_t chat_bytes_sent = 0;
  bool model_sha256_verified = false;
  std::uint64_t active_ram_mb = 0;
  std::vector<AuditLogEntry> audit_log;
  std::optional<std::string> settings_problem;  // sent as "settingsProblem" only when present
};

PrivacyStatus build_privacy_status(PrivacyState& privacy, bool model_sha256_verified);
Json to_json(const PrivacyStatus& s);
// Resident memory of this process in whole MiB; 0 when it cannot be read.
std::uint64_t resident_memory_mb();

// Bodies of the commands get_privacy_status, set_screen_shield and set_air_gap_mode.
Result<Json> run_get_privacy_status(AppState& state);
Result<Json> run_set_screen_shield(AppHandle& app, AppState& state, bool enabled);
Result<Json> run_set_air_gap_mode(AppState& state, bool enabled);

}  // namespace sw
