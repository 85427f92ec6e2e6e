#include "privacy/privacy_controls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "kernel/engine_status.h"
#include "privacy/keychain.h"
#include "privacy/network_guard.h"
#include "privacy/vault.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/secure.h"

namespace sw {

namespace {

// Reads the settings record from the SAX events, so that a known key given twice is seen (a DOM
// parse would silently keep one of them). Not the checked record reader (util/checked_json.h): this
// file's sentences carry no positions and a missing switch keeps its default.
class SettingsReader final : public nlohmann::json_sax<Json> {
 public:
  PersistedPrivacySettings result;
  std::string problem;

  bool null() override { return scalar(false, false); }
  bool boolean(bool v) override { return scalar(true, v); }
  bool number_integer(number_integer_t) override { return scalar(false, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, false); }
  bool string(string_t&) override { return scalar(false, false); }
  bool binary(binary_t&) override { return scalar(false, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (problem.empty()) problem = ex.what();
    return false;
  }

 private:
  // A value at depth 1 is a field of the record; deeper values belong to ignored keys.
  bool field(bool is_bool, bool v) {
    bool* target = nullptr;
    bool* seen = nullptr;
    std::string name;
    if (top_object_) {
      if (key_ == "airGap") target = &result.air_gap, seen = &seen_air_gap_, name = "airGap";
      else if (key_ == "screenShield") target = &result.screen_shield, seen = &seen_screen_shield_, name = "screenShield";
      else return true;
      if (*seen) return refuse("duplicate field `" + name + "`");
      *seen = true;
    } else {
      if (index_ == 0) target = &result.air_gap, name = "airGap";
      else if (index_ == 1) target = &result.screen_shield, name = "screenShield";
      else return refuse("invalid length: more than 2 elements");
      ++index_;
    }
    if (!is_bool) return refuse("`" + name + "` is not a boolean");
    *target = v;
    return true;
  }
  bool scalar(bool is_bool, bool v) {
    if (depth_ == 0) return refuse("not an object or an array");
    if (depth_ == 1) return field(is_bool, v);
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_object_ = object;
    else if (depth_ == 1 && !field(false, false)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool refuse(std::string why) {
    problem = std::move(why);
    return false;
  }

  int depth_ = 0;
  bool top_object_ = false;
  std::string key_;
  std::size_t index_ = 0;
  bool seen_air_gap_ = false;
  bool seen_screen_shield_ = false;
};

Status write_settings_locked(PrivacyState& privacy, const PersistedPrivacySettings& next) {
  if (!privacy.settings_path) return {};
  const auto& path = *privacy.settings_path;
  auto written = write_file_atomic(path, privacy_settings_tmp_path(path), serialize_privacy_settings(next),
                                   AtomicWriteOptions{.mode = 0600, .create_parent = true});
  if (!written) return fail("Failed to save privacy settings: " + written.error());
  return {};
}

}  // namespace

std::string serialize_privacy_settings(const PersistedPrivacySettings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\n  \"airGap\": ") + b(s.air_gap) + ",\n  \"screenShield\": " + b(s.screen_shield) + "\n}";
}

Result<PersistedPrivacySettings> parse_privacy_settings(std::string_view text) {
  SettingsReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(reader.problem.empty() ? std::string("invalid JSON") : reader.problem);
  return reader.result;
}

std::filesystem::path privacy_settings_tmp_path(const std::filesystem::path& settings) {
  std::uint8_t uuid[16];
  random_bytes(uuid, sizeof uuid);
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  auto tmp = settings;
  tmp.replace_extension(".json." + to_hex(std::span<const std::uint8_t>(uuid)) + ".tmp");
  return tmp;
}

Status apply_privacy_settings(PrivacyState& privacy, std::optional<bool> air_gap, std::optional<bool> screen_shield) {
  std::lock_guard l(privacy.settings_path_mu);
  PersistedPrivacySettings next{air_gap.value_or(privacy.air_gap.load()), screen_shield.value_or(privacy.screen_shield.load())};
  if (auto w = write_settings_locked(privacy, next); !w) return w;
  privacy.air_gap.store(next.air_gap, std::memory_order_seq_cst);
  privacy.screen_shield.store(next.screen_shield, std::memory_order_seq_cst);
  if (privacy.settings_path) privacy.settings_problem.reset();
  return {};
}

Status persist_privacy_settings(PrivacyState& privacy) { return apply_privacy_settings(privacy, std::nullopt, std::nullopt); }

void restore_privacy_settings(PrivacyState& privacy, const std::filesystem::path& settings_path) {
  std::lock_guard l(privacy.settings_path_mu);
  privacy.settings_path = settings_path;
  std::string text;
  std::string problem;
  int fd = ::open(settings_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // no settings yet: both switches stay off
    problem = os_error_text(errno);
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = os_error_text(errno);
      break;
    }
    ::close(fd);
  }
  if (problem.empty()) {
    auto parsed = parse_privacy_settings(text);
    if (parsed) {
      privacy.air_gap.store(parsed->air_gap, std::memory_order_seq_cst);
      privacy.screen_shield.store(parsed->screen_shield, std::memory_order_seq_cst);
      return;
    }
    problem = parsed.error();
  }
  // The file is there but cannot be trusted: keep outbound connections blocked and say why.
  privacy.air_gap.store(true, std::memory_order_seq_cst);
  privacy.settings_problem = "The privacy settings file could not be read (" + problem +
                             "), so Air-Gap Mode was kept on. Set Air-Gap Mode in Privacy Shield to save new settings.";
  std::fprintf(stderr, "stillwend: %s\n", privacy.settings_problem->c_str());
}

std::uint64_t resident_memory_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return (resident * static_cast<std::uint64_t>(page)) >> 20;
}

PrivacyStatus build_privacy_status(PrivacyState& privacy, bool model_sha256_verified) {
  PrivacyStatus s;
  try {
    std::lock_guard l(privacy.audit_log_mu);
    s.audit_log.assign(privacy.audit_log.begin(), privacy.audit_log.end());
  } catch (const std::system_error&) {
    s.audit_log.clear();
  }
  s.db_encryption_active = vault_key(privacy).has_value();  // the key copy wipes itself here
  if (s.db_encryption_active) s.keyring_state = "ready";
  else s.keyring_state = privacy.keychain && privacy.keychain->keychain_service_answers() ? "unavailable" : "missing";
  s.screen_shield_enabled = privacy.screen_shield.load();
  s.air_gap_enabled = privacy.air_gap.load();
  s.chat_bytes_sent = privacy.chat_bytes_sent.load();
  s.model_sha256_verified = model_sha256_verified;
  s.active_ram_mb = resident_memory_mb();
  {
    std::lock_guard l(privacy.settings_path_mu);
    s.settings_problem = privacy.settings_problem;
  }
  return s;
}

Json to_json(const PrivacyStatus& s) {
  Json j;
  j["dbEncryptionActive"] = s.db_encryption_active;
  j["dbEncryptionScheme"] = s.db_encryption_scheme;
  j["secureDeleteEnabled"] = s.secure_delete_enabled;
  j["screenShieldEnabled"] = s.screen_shield_enabled;
  j["airGapEnabled"] = s.air_gap_enabled;
  j["processHardeningActive"] = s.process_hardening_active;
  j["chatBytesSent"] = s.chat_bytes_sent;
  j["modelSha256Verified"] = s.model_sha256_verified;
  j["activeRamMb"] = s.active_ram_mb;
  Json log = Json::array();
  for (const auto& e : s.audit_log) log.push_back(to_json(e));
  j["auditLog"] = std::move(log);
  if (s.settings_problem) j["settingsProblem"] = *s.settings_problem;
  // After the fields the page has always read: why the chat key is not at hand, if it is not.
  j["keyringState"] = s.keyring_state;
  return j;
}

namespace {
Json status_answer(AppState& state) {
  return to_json(build_privacy_status(*state.privacy, engine_status_snapshot(state.engine).verified_sha256));
}
}  // namespace

Result<Json> run_get_privacy_status(AppState& state) { return status_answer(state); }

Result<Json> run_set_screen_shield(AppHandle& app, AppState& state, bool enabled) {
  bool window = app.has_window(kMainWindowLabel);
  bool before = state.privacy->screen_shield.load();
  if (window) {
    auto applied = app.set_content_protection(kMainWindowLabel, enabled);
    // Turning the shield on must really protect the window; turning it off is always accepted (a window
    // system that cannot protect anything, as on Linux, has nothing to take back).
    if (!applied && enabled) return fail("Failed to update OS screen-share privacy shield: " + applied.error());
  }
  if (auto saved = apply_privacy_settings(*state.privacy, std::nullopt, enabled); !saved) {
    // The change could not be saved, so it is not left in force on the window either.
    if (window && before != enabled) (void)app.set_content_protection(kMainWindowLabel, before);
    return fail(std::move(saved.error()));
  }
  return status_answer(state);
}

Result<Json> run_set_air_gap_mode(AppState& state, bool enabled) {
  PrivacyState& privacy = *state.privacy;
  if (!enabled) {
    // Off only once the file says so: a failed write keeps outbound connections blocked.
    if (auto saved = apply_privacy_settings(privacy, false, std::nullopt); !saved) return fail(std::move(saved.error()));
    return status_answer(state);
  }
  // On takes effect at once, before the file is written, so no failure can keep the application online.
  privacy.air_gap.store(true, std::memory_order_seq_cst);
  state.model_download_cancel->store(true, std::memory_order_seq_cst);
  state.voice_download_cancel->store(true, std::memory_order_seq_cst);
  try {
    cancel_all_chat_streams(state);
  } catch (const std::system_error&) {
    // A lock that cannot be taken skips the chat step; the downloads are already told to stop.
  }
  if (auto saved = persist_privacy_settings(privacy); !saved) {
    std::lock_guard l(privacy.settings_path_mu);
    privacy.settings_problem = "Air-Gap Mode is on for this session, but saving it failed (" + saved.error() +
                               "), so it will not survive a restart.";
  }
  return status_answer(state);
}

void join_keychain_unlock(const std::shared_ptr<PrivacyState>& privacy, std::function<void(bool)> done) {
  auto& flight = privacy->unlock_flight;
  {
    std::lock_guard l(flight.mu);
    flight.waiters.push_back(std::move(done));
    if (flight.running) return;
    flight.running = true;
  }
  auto answer_all = [privacy](bool unlocked) {
    std::vector<std::function<void(bool)>> waiters;
    {
      std::lock_guard l(privacy->unlock_flight.mu);
      waiters.swap(privacy->unlock_flight.waiters);
      privacy->unlock_flight.running = false;
    }
    for (auto& w : waiters) w(unlocked);
  };
  try {
    // Detached: the wait for the user may outlast the command, and the process ends without joining.
    std::thread([privacy, answer_all] { answer_all(privacy->keychain && privacy->keychain->keychain_unlock()); }).detach();
  } catch (const std::system_error&) {
    answer_all(false);
  }
}

}  // namespace sw
