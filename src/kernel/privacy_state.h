// The shared privacy state: the vault's keychain store and key cache, the settings path, the network
// activity log and the two switches.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace sw {

class KeychainStore;  // privacy/keychain.h; whoever makes or drops a PrivacyState includes it

struct AuditLogEntry {
  std::uint64_t timestamp_epoch_secs = 0;
  std::string host;
  std::string purpose;
  std::string outcome;
};

// The 32-byte vault key. Every copy overwrites itself with zeros when it goes away.
struct VaultKey {
  std::array<std::uint8_t, 32> bytes{};
  VaultKey() = default;
  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey&) = default;
  ~VaultKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The keyring unlock under way, if any: one prompt at a time, and every caller meanwhile waits for
// its answer.
struct KeychainUnlockFlight {
  std::mutex mu;
  bool running = false;
  std::vector<std::function<void(bool)>> waiters;
};

struct PrivacyState {
  std::unique_ptr<KeychainStore> keychain;
  KeychainUnlockFlight unlock_flight;
  std::mutex vault_key_mu;
  std::optional<VaultKey> vault_key_cache;
  std::mutex settings_path_mu;
  std::optional<std::filesystem::path> settings_path;
  // Why the settings file could not be trusted at start (it exists but is unreadable or invalid), so
  // Air-Gap Mode was kept on; cleared by the next successful write. Guarded by settings_path_mu.
  std::optional<std::string> settings_problem;
  std::atomic<std::uint64_t> chat_bytes_sent{0};
  std::mutex audit_log_mu;
  std::deque<AuditLogEntry> audit_log;  // newest first, at most 64
  std::atomic<bool> screen_shield{false};
  std::atomic<bool> air_gap{false};
};

inline constexpr const char* kVaultKeychainService = "com.tavimoor.desktop.vault";

}  // namespace sw
