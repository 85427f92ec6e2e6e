// The one gate every outbound connection passes, and the network activity log it writes.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/privacy_state.h"
#include "util/json.h"

namespace sw {

// Nothing when the connection may proceed; with Air-Gap Mode on, the refusal sentence (and the attempt is
// logged as "blocked (Air-Gap Mode)"). Callable from any thread.
std::optional<std::string> air_gap_guard(PrivacyState& privacy, std::string_view host, std::string_view purpose);

// Records an outbound attempt at the front of the log, keeping the newest 64.
void append_network_log(PrivacyState& privacy, std::string host, std::string purpose, std::string outcome);

inline constexpr std::size_t kAuditLogLimit = 64;

// Whole seconds since the Unix epoch; 0 for a clock that reads earlier.
std::uint64_t epoch_secs(std::chrono::system_clock::time_point t);

Json to_json(const AuditLogEntry& e);

}  // namespace sw
