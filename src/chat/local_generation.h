// One local answer: the request turned into the bridge's records, one blocking generation call on the
// loaded model, and every piece of output passed through the prompt guard and emitted as an event.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_handle.h"
#include "chat/chat_types.h"
#include "kernel/engine_handle.h"
#include "prompt_guard/prompt_guard.h"

struct llama_bridge_gen_stats;

namespace sw {

// The request's guard, shared by the token callback, the appliance chat and the end-of-stream flush.
struct SharedGuard {
  std::mutex mu;
  PromptGuard guard;
};

using ChatMessages = std::vector<std::pair<std::string, std::string>>;  // (role, content)

// Everything the task owns for one generation.
struct LocalGenerationJob {
  std::shared_ptr<AppHandle> app;
  std::string request_id;
  std::string backend;  // "local" or "local_fallback"
  std::shared_ptr<SharedGuard> guard;
  std::shared_ptr<std::atomic<bool>> blocked;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string system_prompt;
  ChatMessages messages;
  std::vector<std::vector<std::uint8_t>> images;
  EngineOperation operation;  // begun by the chat stream; ends when the job goes, whatever happens
  std::shared_ptr<LoadedModel> model;
  ThinkingLevel level = ThinkingLevel::Medium;
};

// The token callback's context, alive for the whole generation call.
struct TokenContext {
  AppHandle* app = nullptr;
  std::string request_id;
  std::string backend;
  SharedGuard* guard = nullptr;
  std::atomic<bool>* blocked = nullptr;
  std::atomic<bool>* cancel_to_raise = nullptr;
  const std::atomic<bool>* cancel_to_test = nullptr;
  // The bridge's statistics of the running call: they say, before the first token, whether older
  // messages were left out; the answer's text then opens with the notice, once.
  const llama_bridge_gen_stats* stats = nullptr;
  bool notice_sent = false;
};

// Opens an answer whose conversation was too long for the context: the oldest messages were left out.
inline constexpr std::string_view kLeftOutNotice =
    "*Conversation exceeds local context window: older messages were left out of this answer.*\n\n";

// The callback context of a job (the job outlives the generation call).
TokenContext make_token_context(LocalGenerationJob& job);

// Emits the left-out notice as the answer's first delta when the statistics call for it (once).
void emit_left_out_notice(TokenContext& ctx);
// The bridge's token callback: true to go on, false to stop.
bool on_generated_token(const char* text, std::size_t len, bool thinking, void* context);

// Blocking: runs one generation on the job's model and answers the metrics or an error sentence.
Result<GenerationMetrics> generate_local(LocalGenerationJob& job);

}  // namespace sw
