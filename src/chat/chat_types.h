// The chat request as the page sends it, the stream events it receives, and the answer's metrics.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/app_handle.h"
#include "util/json.h"

namespace sw {

enum class ThinkingLevel : std::uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };
template <>
struct JsonEnumNames<ThinkingLevel> {
  static constexpr std::array<std::string_view, 4> names = {"off", "low", "medium", "high"};
};

// Token budget of each thinking level; the temperature is the same at every level.
int thinking_token_budget(ThinkingLevel level);
inline constexpr float kChatTemperature = 0.7f;

struct ThreadAttachmentInput {
  std::string filename;
  std::string content;
};
struct ClientChatImage {
  std::string mime;
  std::string data_base64;
};
struct ClientChatMessage {
  std::string role;
  std::string content;
};

struct ChatStreamRequest {
  std::string request_id;
  std::optional<std::string> prompt_id;
  ThinkingLevel thinking_level = ThinkingLevel::Medium;
  std::vector<ThreadAttachmentInput> attachments;
  std::vector<ClientChatImage> images;
  std::vector<ClientChatMessage> messages;
};

struct GenerationMetrics {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t generated_tokens = 0;
  std::uint32_t thinking_tokens = 0;
  double ttft_ms = 0;
  double decode_tps = 0;
};
Json to_json(const GenerationMetrics& m);

enum class ChatEventKind { Delta, Thinking, Blocked, Done, Error };
std::string_view chat_event_kind_name(ChatEventKind k);

inline constexpr std::string_view kChatStreamEvent = "chat-stream-event";

// The payload of one "chat-stream-event"; `backend` is left out entirely when absent.
Json chat_stream_event_json(std::string_view request_id, ChatEventKind kind, const std::optional<std::string>& text,
                            const std::optional<std::string>& error, const std::optional<GenerationMetrics>& metrics,
                            const std::optional<std::string>& backend);

// Emits one event to the page; an emission failure is ignored.
void emit_chat_stream_event(AppHandle& app, std::string_view request_id, ChatEventKind kind,
                            std::optional<std::string> text = std::nullopt, std::optional<std::string> error = std::nullopt,
                            std::optional<GenerationMetrics> metrics = std::nullopt,
                            std::optional<std::string> backend = std::nullopt);

// Decoders with the JSON reader's texts. Each record also decodes from an array in field order.
template <>
struct JsonDecode<ThreadAttachmentInput> {
  static Result<ThreadAttachmentInput> decode(const Json& v);
};
template <>
struct JsonDecode<ClientChatImage> {
  static Result<ClientChatImage> decode(const Json& v);
};
template <>
struct JsonDecode<ClientChatMessage> {
  static Result<ClientChatMessage> decode(const Json& v);
};
template <>
struct JsonDecode<ChatStreamRequest> {
  static Result<ChatStreamRequest> decode(const Json& v);
};

}  // namespace sw
