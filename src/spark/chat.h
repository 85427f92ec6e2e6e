// Chat on the paired appliance: a fresh-enough attestation, the sealed request, and the encrypted
// answer stream read line by line, each record checked, decrypted and passed through the prompt
// guard before it is shown.
#pragma once
#include <memory>
#include <string>

#include "chat/chat_stream.h"
#include "spark/state.h"

namespace sw {

enum class SparkFailureClass { Unreachable = 0, Security = 1, Other = 2 };

struct SparkChatFailure {
  SparkFailureClass cls = SparkFailureClass::Other;
  std::string message;
};

inline constexpr std::size_t kMaxStreamLine = 1024 * 1024;

SparkFailureClass classify_attestation_failure(std::string_view text);

// Blocking: runs on the blocking pool. Emits "thinking", "delta" and "blocked" events itself.
std::expected<GenerationMetrics, SparkChatFailure> spark_chat_stream(const PairedSparkConfig& pairing, SparkState& spark,
                                                                     ApplianceRequest& request);

// The appliance route of chat_stream over this state.
std::shared_ptr<ApplianceRoute> make_spark_route(std::shared_ptr<SparkState> spark);

}  // namespace sw
