// The paired appliance's shared state, its pairing record and file (spark/appliance.json), the status
// answer of every appliance command, and the three commands that need no network.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "privacy/keychain.h"
#include "util/json.h"
#include "util/result.h"
#include "util/secure.h"

namespace sw {

inline constexpr const char* kSparkKeychainService = "com.tavimoor.desktop.spark";
inline constexpr const char* kSparkIdentityItem = "desktop-ed25519-v1";
inline constexpr const char* kNotPaired = "No Spark appliance is paired yet.";

// A 32-byte secret that overwrites itself with zeros whenever it is released or replaced.
struct Secret32 {
  std::array<std::uint8_t, 32> bytes{};
  Secret32() = default;
  Secret32(const Secret32& o) : bytes(o.bytes) {}
  Secret32& operator=(const Secret32& o) {
    bytes = o.bytes;
    return *this;
  }
  ~Secret32() { secure_zero(bytes.data(), bytes.size()); }
};

struct PairedSparkConfig {
  std::string base_url;
  std::string appliance_name;
  std::uint32_t node_count = 0;
  std::string runner_ed25519_pub_b64;
  std::string runner_x25519_pub_b64;
  std::string fingerprint;
  std::string model_id;
  std::string model_name;
  std::string model_sha256;
  bool sha256_verified = false;
  bool zero_retention = false;
  bool enabled = false;
  bool auto_fallback_local = false;
  bool operator==(const PairedSparkConfig&) const = default;
};

struct SparkState {
  SparkState(std::filesystem::path path, std::unique_ptr<KeychainStore> store, HttpClient http)
      : config_path(std::move(path)), keychain(std::move(store)), client(std::move(http)) {}

  std::filesystem::path config_path;
  std::unique_ptr<KeychainStore> keychain;
  HttpClient client;
  std::mutex identity_seed_mu;
  std::optional<Secret32> identity_seed;
  std::mutex config_mu;
  std::optional<PairedSparkConfig> config;
  std::atomic<std::uint64_t> pairing_generation{0};
  std::mutex last_error_mu;
  std::optional<std::string> last_error;
  std::mutex last_attestation_mu;
  std::optional<std::chrono::steady_clock::time_point> last_attestation_at;
  std::atomic<std::uint64_t> chat_bytes_pending{0};
  std::atomic<bool> reachable{false};
};

struct SparkStatus {
  bool paired = false;
  bool enabled = false;
  bool auto_fallback_local = true;
  bool reachable = false;
  std::string desktop_fingerprint;
  std::optional<PairedSparkConfig> config;
  std::optional<std::string> last_error;
};

Json to_json(const PairedSparkConfig& c);
Json to_json(const SparkStatus& s);

// The pretty file form; an error for text that is not valid UTF-8.
Result<std::string> serialize_paired_config(const PairedSparkConfig& c);
// The file's text as a pairing (object with all 13 keys, or an array of the 13 values).
Result<PairedSparkConfig> parse_paired_config(std::string_view text);

// The appliance HTTP client: app user agent, no redirects, 5 s to connect, 300 s per exchange.
Result<HttpClient> build_spark_http_client();
// The state as start-up builds it: the pairing from `config_path` (re-checked address in normal
// form, or none), the keychain store and the client.
std::shared_ptr<SparkState> build_spark_state(std::filesystem::path config_path, std::unique_ptr<KeychainStore> keychain,
                                              HttpClient client);

SparkStatus spark_status(SparkState& state);
Status save_paired_spark_config(const std::filesystem::path& path, const PairedSparkConfig& config);
Result<SparkStatus> set_spark_enabled(SparkState& state, bool enabled, std::optional<bool> auto_fallback_local);
SparkStatus unpair_spark(SparkState& state);
// Delete-everything's appliance step: forgets the pairing, zeroes and empties the cached seed and
// removes the identity's keychain item.
void forget_spark_identity(SparkState& state);

// The temporary sibling used when saving: "appliance.json.<32 hex digits of a v4 UUID>.tmp".
std::filesystem::path spark_config_tmp_path(const std::filesystem::path& path);

}  // namespace sw
