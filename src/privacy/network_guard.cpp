/*
 * Refuses outbound connections while the air-gap flag is set, and keeps a bounded, newest-first
 * log that the privacy status reports as JSON.
 */
#include "privacy/network_guard.h"

#include <chrono>

namespace sw {

std::optional<std::string> air_gap_guard(PrivacyState& privacy, std::string_view host, std::string_view purpose) {
  // A permitted attempt returns without a log entry; only refusals are recorded here.
  if (!privacy.air_gap.load(std::memory_order_acquire)) return std::nullopt;
  append_network_log(privacy, std::string(host), std::string(purpose), "blocked (Air-Gap Mode)");
  return "Air-Gap Mode is enabled \u2014 blocked outbound connection to " + std::string(host) + " (" + std::string(purpose) +
         "). Disable Air-Gap Mode in Privacy Shield to continue.";
}

void append_network_log(PrivacyState& privacy, std::string host, std::string purpose, std::string outcome) {
  // The log is best effort and never fails its caller: a lock or allocation failure drops the entry.
  try {
    // Built before locking to keep the lock short, so racing threads may insert slightly out of
    // time order.
    AuditLogEntry e{epoch_secs(std::chrono::system_clock::now()), std::move(host), std::move(purpose), std::move(outcome)};
    std::lock_guard l(privacy.audit_log_mu);
    privacy.audit_log.push_front(std::move(e));
    while (privacy.audit_log.size() > kAuditLogLimit) privacy.audit_log.pop_back();
  } catch (...) {
  }
}

std::uint64_t epoch_secs(std::chrono::system_clock::time_point t) {
  // Rounds down: 1.9 s gives 1, -0.5 s gives -1, which the check below turns into 0 instead of a
  // huge unsigned value.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The PrivacyStatus overload calls this for each entry, newest first.
Json to_json(const AuditLogEntry& e) {
  Json j;
  j["timestampEpochSecs"] = e.timestamp_epoch_secs;
  j["host"] = e.host;
  j["purpose"] = e.purpose;
  j["outcome"] = e.outcome;
  return j;
}

}  // namespace sw
