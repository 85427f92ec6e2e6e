// The chat command: one request checked, prepared, routed to the appliance or the local engine, and
// answered as a stream of "chat-stream-event" events ending with exactly one "done" or "error".
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "chat/chat_types.h"
#include "chat/local_generation.h"

namespace sw {

inline constexpr std::size_t kMaxChatImages = 4;
inline constexpr std::size_t kMaxImageBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBase64Chars = 13'981'016;  // base64 length of 10 MiB
inline constexpr std::size_t kMaxCombinedImageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPendingCancels = 64;

// The checked images: decoded bytes for the local model and, in the same order, (mime, base64) pairs
// for the appliance.
struct CheckedImages {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::pair<std::string, std::string>> wire;
};
Result<CheckedImages> check_chat_images(const std::vector<ClientChatImage>& images);

ChatMessages keep_chat_messages(const std::vector<ClientChatMessage>& messages);
std::optional<std::size_t> last_user_message(const ChatMessages& kept);

// Holds a registered request's entry; removes it when dropped, only if the entry is still this flag.
class StreamRegistration {
 public:
  StreamRegistration(AppState* state, std::string id, CancelFlag flag)
      : state_(state), id_(std::move(id)), flag_(std::move(flag)) {}
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;
  ~StreamRegistration() { release(); }
  void release();

 private:
  AppState* state_;
  std::string id_;
  CancelFlag flag_;
};

// Registers a request's new cancel flag; the flag comes back raised when the id was cancelled early.
std::pair<CancelFlag, std::unique_ptr<StreamRegistration>> register_chat_stream(AppState& state, const std::string& id);

// Raises a running request's flag, or remembers the id (at most 64, oldest dropped) for a later start.
void cancel_chat_stream(AppState& state, const std::string& request_id);

// ---- routes ----

// The appliance route (src/spark's `make_spark_route`, added by the chat command when the appliance
// state is ready). Without one, or with no appliance paired and enabled, the local engine answers.
struct ApplianceTarget {
  std::string base_url;
  std::string model_name;
  bool auto_fallback_local = false;
};
struct ApplianceFailure {
  bool unreachable = false;  // the only class that allows falling back to the local engine
  std::string message;
};
struct ApplianceRequest {
  std::shared_ptr<AppHandle> app;
  std::string request_id;
  std::shared_ptr<SharedGuard> guard;
  CancelFlag streamed, blocked, cancel;
  std::string system_prompt;
  ChatMessages messages;
  std::vector<std::pair<std::string, std::string>> images;
  float temperature = kChatTemperature;
  int max_tokens = 0;
  ThinkingLevel level = ThinkingLevel::Medium;
};
class ApplianceRoute {
 public:
  virtual ~ApplianceRoute() = default;
  // The paired appliance when one is paired and enabled.
  virtual std::optional<ApplianceTarget> enabled_target() = 0;
  // Streams the answer's events itself (never "done" or "error").
  virtual Task<std::expected<GenerationMetrics, ApplianceFailure>> stream(ApplianceRequest request) = 0;
  // Reads and zeroes the count of chat bytes sent to the appliance.
  virtual std::uint64_t take_bytes_sent() = 0;
};

using LocalGenerator = std::function<Result<GenerationMetrics>(LocalGenerationJob&)>;
// Document context of a question from the attachments' (filename, content) pairs; none when no
// attachment holds usable text.
using DocumentContextBuilder =
    std::function<std::optional<std::string>(std::vector<std::pair<std::string, std::string>>, std::string)>;
// The local BM25 document context (rag/document_context.h).
std::optional<std::string> local_document_context(std::vector<std::pair<std::string, std::string>> attachments,
                                                  std::string question);

struct ChatRoutes {
  LocalGenerator local = generate_local;
  std::shared_ptr<ApplianceRoute> appliance;
  DocumentContextBuilder document_context = local_document_context;
};

// The body of `chat_stream`: null, or the error sentence (also sent as the final "error" event when the
// request passed its checks).
Task<Result<Json>> chat_stream(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, ChatStreamRequest request,
                               std::shared_ptr<ChatRoutes> routes);

}  // namespace sw
