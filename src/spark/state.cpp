/*
 * Keeps the one appliance pairing in memory and in its JSON file, and answers commands with a
 * status built from the shared state. Start-up reads the file back through the parser and the
 * address check; a changed setting goes the other way, saved to disk first and then put in memory.
 * The pairing, last error, last attestation and identity seed each have their own mutex, while the
 * generation counter and reachable flag are atomics. Since spark_status takes locks itself,
 * callers must have released theirs.
 */
#include "spark/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "kernel/app_state.h"
#include "spark/identity.h"
#include "spark/records.h"
#include "spark/url.h"
#include "util/hex.h"
#include "util/write_all.h"

namespace sw {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInitialized = "NOT-INITIALIZED";

// Fields are fetched by position in this list: 0 and 1 are texts, 2 the node count, 3 to 8 texts,
// 9 to 12 flags. Moving a name means changing the offsets below, and it changes the meaning of
// files in array form.
Result<PairedSparkConfig> read_config(const cjson::Node& node) {
  auto f = spark::record_fields(node, "PairedSparkConfig",
                                {{"baseUrl"}, {"applianceName"}, {"nodeCount"}, {"runnerEd25519PubB64"},
                                 {"runnerX25519PubB64"}, {"fingerprint"}, {"modelId"}, {"modelName"}, {"modelSha256"},
                                 {"sha256Verified"}, {"zeroRetention"}, {"enabled"}, {"autoFallbackLocal"}});
  if (!f) return fail(std::move(f.error()));
  PairedSparkConfig c;
  std::string* texts[] = {&c.base_url, &c.appliance_name};
  for (int i = 0; i < 2; ++i) {
    auto t = spark::text_of((*f)[static_cast<std::size_t>(i)]);
    if (!t) return fail(std::move(t.error()));
    *texts[i] = std::move(*t);
  }
  auto n = spark::u32_of((*f)[2]);
  if (!n) return fail(std::move(n.error()));
  c.node_count = *n;
  std::string* more[] = {&c.runner_ed25519_pub_b64, &c.runner_x25519_pub_b64, &c.fingerprint, &c.model_id, &c.model_name,
                         &c.model_sha256};
  for (int i = 0; i < 6; ++i) {
    auto t = spark::text_of((*f)[static_cast<std::size_t>(3 + i)]);
    if (!t) return fail(std::move(t.error()));
    *more[i] = std::move(*t);
  }
  bool* flags[] = {&c.sha256_verified, &c.zero_retention, &c.enabled, &c.auto_fallback_local};
  for (int i = 0; i < 4; ++i) {
    auto b = spark::bool_of((*f)[static_cast<std::size_t>(9 + i)]);
    if (!b) return fail(std::move(b.error()));
    *flags[i] = *b;
  }
  return c;
}

}  // namespace

// The key names must match the list in read_config: one renamed only here makes the saved file
// unreadable, and the next start then has no pairing.
Json to_json(const PairedSparkConfig& c) {
  Json j;
  j["baseUrl"] = c.base_url;
  j["applianceName"] = c.appliance_name;
  j["nodeCount"] = c.node_count;
  j["runnerEd25519PubB64"] = c.runner_ed25519_pub_b64;
  j["runnerX25519PubB64"] = c.runner_x25519_pub_b64;
  j["fingerprint"] = c.fingerprint;
  j["modelId"] = c.model_id;
  j["modelName"] = c.model_name;
  j["modelSha256"] = c.model_sha256;
  j["sha256Verified"] = c.sha256_verified;
  j["zeroRetention"] = c.zero_retention;
  j["enabled"] = c.enabled;
  j["autoFallbackLocal"] = c.auto_fallback_local;
  return j;
}

Json to_json(const SparkStatus& s) {
  Json j;
  j["paired"] = s.paired;
  j["enabled"] = s.enabled;
  j["autoFallbackLocal"] = s.auto_fallback_local;
  j["reachable"] = s.reachable;
  j["desktopFingerprint"] = s.desktop_fingerprint;
  j["config"] = s.config ? to_json(*s.config) : Json(nullptr);
  j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  return j;
}

Result<std::string> serialize_paired_config(const PairedSparkConfig& c) {
  // Dumping throws on text that is not valid UTF-8; it becomes an error here so that saving can
  // report it.
  try {
    return to_json(c).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<PairedSparkConfig> parse_paired_config(std::string_view text) {
  auto node = cjson::parse(text);
  if (!node) return fail(std::move(node.error()));
  return read_config(**node);
}

Result<HttpClient> build_spark_http_client() {
  HttpOptions o;
  with_app_user_agent(o);
  // Following a redirect would send the exchange to an address that never went through
  // validate_appliance_url.
  o.follow_redirects = false;
  o.connect_timeout_ms = 5000;
  o.total_timeout_ms = 300000;
  o.idle_timeout_ms = 0;
  o.allow_private_addresses = true;
  // The appliance is reached directly: a proxy from the environment would see every exchange.
  o.use_environment_proxy = false;
  return HttpClient::build(std::move(o));
}

// A missing, unreadable or invalid file is not an error: the state comes back unpaired and the
// file is left as it is. No lock is needed, as nobody else holds the state yet.
std::shared_ptr<SparkState> build_spark_state(fs::path config_path, std::unique_ptr<KeychainStore> keychain, HttpClient client) {
  auto state = std::make_shared<SparkState>(config_path, std::move(keychain), std::move(client));
  std::ifstream in(config_path, std::ios::binary);
  if (!in) return state;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return state;
  auto config = parse_paired_config(buf.str());
  if (!config) return state;
  auto normal = validate_appliance_url(config->base_url);
  if (!normal) return state;
  config->base_url = std::move(*normal);
  state->config = std::move(*config);
  return state;
}

// Each part is copied under its own lock, one after another, so the answer is no single snapshot:
// an unpair in between can give the old pairing with the new reachable flag.
SparkStatus spark_status(SparkState& state) {
  SparkStatus s;
  {
    std::lock_guard l(state.config_mu);
    s.config = state.config;
  }
  {
    std::lock_guard l(state.last_error_mu);
    s.last_error = state.last_error;
  }
  s.reachable = state.reachable.load();
  auto id = load_desktop_identity(state);
  s.desktop_fingerprint = id ? key_fingerprint(id->public_key) : kNotInitialized;
  s.paired = s.config.has_value();
  s.enabled = s.config && s.config->enabled;
  // With no pairing, fallback counts as on; otherwise the saved choice decides.
  s.auto_fallback_local = !s.config || s.config->auto_fallback_local;
  return s;
}

// Placed in the target's own directory, so the later rename stays within one file system. Random
// digits keep two saves from sharing a name.
fs::path spark_config_tmp_path(const fs::path& path) {
  std::array<std::uint8_t, 16> uuid{};
  random_bytes(uuid.data(), uuid.size());
  // Version 4 goes in the high half of byte 6 and the variant bits 10 on top of byte 8: 0xAB
  // becomes 0x4B, 0xFF becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  auto name = path.filename().string();
  // Cutting four letters keeps the dot: "appliance.json" gives "appliance.", and "json." is put
  // back below.
  if (name.ends_with(".json")) name = name.substr(0, name.size() - 4);
  else name += ".";
  return path.parent_path() / (name + "json." + to_hex(uuid) + ".tmp");
}

Status save_paired_spark_config(const fs::path& path, const PairedSparkConfig& config) {
  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed creating Spark config dir: " + os_error_text(ec.value()));
    ::chmod(dir.c_str(), 0700);
  }
  auto text = serialize_paired_config(config);
  if (!text) return fail("Failed serializing Spark config: " + text.error());
  auto tmp = spark_config_tmp_path(path);
  // Created owner-only from the start, so the pairing is never readable by others even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Failed writing Spark config: " + os_error_text(errno));
  if (int err = write_all(fd, *text); err != 0) {
    ::close(fd);
    return fail("Failed writing Spark config: " + os_error_text(err));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("Failed writing Spark config: " + os_error_text(errno));
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  // Renaming replaces the old file in one step, so a reader finds the old pairing or the new one,
  // not half of each.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail("Failed finalizing Spark config: " + os_error_text(ec.value()));
  }
  return {};
}

// config_mu is held across the write so that two changes cannot interleave, and is let go before
// spark_status, which locks it again and would deadlock.
Result<SparkStatus> set_spark_enabled(SparkState& state, bool enabled, std::optional<bool> auto_fallback_local) {
  {
    std::lock_guard l(state.config_mu);
    if (!state.config) return fail(kNotPaired);
    PairedSparkConfig changed = *state.config;
    changed.enabled = enabled;
    if (auto_fallback_local) changed.auto_fallback_local = *auto_fallback_local;
    // A change that cannot be saved is not kept: memory and file stay as they were.
    auto saved = save_paired_spark_config(state.config_path, changed);
    if (!saved) return fail(std::move(saved.error()));
    state.config = std::move(changed);
  }
  return spark_status(state);
}

SparkStatus unpair_spark(SparkState& state) {
  // Raised before the lock is taken, so code that checks the counter under config_mu after this
  // unpair sees the new value.
  state.pairing_generation.fetch_add(1, std::memory_order_seq_cst);
  {
    std::lock_guard l(state.config_mu);
    state.config.reset();
    std::error_code ec;
    fs::remove(state.config_path, ec);
  }
  state.reachable.store(false);
  {
    std::lock_guard l(state.last_attestation_mu);
    state.last_attestation_at.reset();
  }
  {
    std::lock_guard l(state.last_error_mu);
    state.last_error.reset();
  }
  return spark_status(state);
}

void forget_spark_identity(SparkState& state) {
  (void)unpair_spark(state);
  // Held to the end, so the cached seed and the keychain item go together for anyone who takes
  // this lock.
  std::lock_guard l(state.identity_seed_mu);
  state.identity_seed.reset();  // Secret32 zeroes itself
  if (state.keychain) (void)state.keychain->keychain_delete(kSparkIdentityItem);
}

}  // namespace sw
