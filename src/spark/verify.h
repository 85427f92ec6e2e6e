// Asking the paired appliance again for a fresh signed attestation, refusing one whose promises
// weakened or whose keys changed, and bringing the stored pairing up to date.
#pragma once
#include <string>

#include "kernel/privacy_state.h"
#include "spark/state.h"

namespace sw {

Result<SparkStatus> verify_spark_attestation(SparkState& spark);
void record_attestation_failure(SparkState& spark, const std::string& base_url, const std::string& runner_ed_b64,
                                const std::string& error);
// The command: network guard, one verification (never skipped by the freshness window), one log entry.
Result<SparkStatus> run_verify_spark_appliance(PrivacyState& privacy, SparkState& spark);

}  // namespace sw
