/*
 * Builds the JSON of outgoing chat events and decodes the page's JSON into request types. The
 * decoders share one path: decode_record checks the shape, field finds a value by key or position,
 * and FIELD returns at the first error, so a failure in a nested record refuses the whole request.
 */
#include "chat/chat_types.h"

namespace sw {

// The level's numeric value picks the entry, so value 2 gives 3072. Nothing checks the range: a
// new level needs its own entry here, or the read goes past the array.
int thinking_token_budget(ThinkingLevel level) {
  static constexpr int kBudget[] = {2048, 2560, 3072, 4096};
  return kBudget[static_cast<int>(level)];
}

Json to_json(const GenerationMetrics& m) {
  Json j;
  j["promptTokens"] = m.prompt_tokens;
  j["cachedTokens"] = m.cached_tokens;
  j["generatedTokens"] = m.generated_tokens;
  j["thinkingTokens"] = m.thinking_tokens;
  j["ttftMs"] = m.ttft_ms;
  j["decodeTps"] = m.decode_tps;
  return j;
}

// The order has to follow the enum's values; value 3 gives "done".
std::string_view chat_event_kind_name(ChatEventKind k) {
  static constexpr std::string_view kNames[] = {"delta", "thinking", "blocked", "done", "error"};
  return kNames[static_cast<int>(k)];
}

Json chat_stream_event_json(std::string_view request_id, ChatEventKind kind, const std::optional<std::string>& text,
                            const std::optional<std::string>& error, const std::optional<GenerationMetrics>& metrics,
                            const std::optional<std::string>& backend) {
  Json j;
  j["requestId"] = request_id;
  j["kind"] = chat_event_kind_name(kind);
  j["text"] = text ? Json(*text) : Json(nullptr);
  j["error"] = error ? Json(*error) : Json(nullptr);
  j["metrics"] = metrics ? to_json(*metrics) : Json(nullptr);
  // Unlike text, error and metrics, which are sent as null when absent, this key is left out
  // altogether. That happens when a request fails without any backend having been chosen.
  if (backend) j["backend"] = *backend;
  return j;
}

void emit_chat_stream_event(AppHandle& app, std::string_view request_id, ChatEventKind kind, std::optional<std::string> text,
                            std::optional<std::string> error, std::optional<GenerationMetrics> metrics,
                            std::optional<std::string> backend) {
  try {
    // The JSON is built inside the try as well, so a failure there is dropped in the same way as a
    // failed emit.
    app.emit(kChatStreamEvent, chat_stream_event_json(request_id, kind, text, error, metrics, backend));
  } catch (...) {
    // The page may be gone; the stream goes on and ends normally.
  }
}

namespace {

// Reads a record from an object (unknown keys ignored) or from an array in field order.
template <class T, std::size_t N, class Fill>
Result<T> decode_record(const Json& v, std::string_view name, Fill fill) {
  if (v.is_object() || v.is_array()) {
    // Only a short array is refused; elements beyond N are not read. This check also lets field
    // index the array without testing for a missing element.
    if (v.is_array() && v.size() < N)
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) + " with " +
                  std::to_string(N) + " elements");
    // Fields that fill leaves alone keep their default values, which is how an absent thinking
    // level gets its default.
    T out;
    auto st = fill(out);
    if (!st) return fail(std::move(st.error()));
    return out;
  }
  return fail(invalid_type(v, "struct " + std::string(name)));
}

// Field `key` (object form) or element `index` (array form).
template <class T>
Result<T> field(const Json& v, std::string_view key, std::size_t index) {
  if (v.is_array()) return JsonDecode<T>::decode(v.at(index));
  auto it = v.find(key);
  if (it != v.end()) return JsonDecode<T>::decode(*it);
  // Strings and vectors have a value_type too, so the inner test singles out std::optional. A
  // missing key gives an empty optional; for other types it is an error.
  if constexpr (requires { typename T::value_type; }) {
    if constexpr (std::is_same_v<T, std::optional<typename T::value_type>>) return T{};
  }
  return fail("missing field `" + std::string(key) + "`");
}

// Uses the v of the surrounding decoder, and its return leaves the fill lambda, not decode itself.
// The do/while form makes it one statement, so it can follow an if without braces.
#define FIELD(dst, T, key, idx)                            \
  do {                                                     \
    auto r_ = field<T>(v, key, idx);                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = std::move(*r_);                                  \
  } while (0)

template <class T>
Result<std::vector<T>> list_or_empty(const Json& v, std::string_view key, std::size_t idx) {
  // Only an absent key means an empty list. An explicit null goes on to the vector decoder, and
  // the array form always reads its element.
  if (v.is_object() && !v.contains(key)) return std::vector<T>{};
  return field<std::vector<T>>(v, key, idx);
}

}  // namespace

Result<ThreadAttachmentInput> JsonDecode<ThreadAttachmentInput>::decode(const Json& v) {
  return decode_record<ThreadAttachmentInput, 2>(v, "ThreadAttachmentInput", [&](ThreadAttachmentInput& o) -> Status {
    FIELD(o.filename, std::string, "filename", 0);
    FIELD(o.content, std::string, "content", 1);
    return {};
  });
}

// Only the shape is decided here; check_chat_images judges the type and the data later.
Result<ClientChatImage> JsonDecode<ClientChatImage>::decode(const Json& v) {
  return decode_record<ClientChatImage, 2>(v, "ClientChatImage", [&](ClientChatImage& o) -> Status {
    FIELD(o.mime, std::string, "mime", 0);
    FIELD(o.data_base64, std::string, "dataBase64", 1);
    return {};
  });
}

Result<ClientChatMessage> JsonDecode<ClientChatMessage>::decode(const Json& v) {
  return decode_record<ClientChatMessage, 2>(v, "ClientChatMessage", [&](ClientChatMessage& o) -> Status {
    FIELD(o.role, std::string, "role", 0);
    FIELD(o.content, std::string, "content", 1);
    return {};
  });
}

Result<ChatStreamRequest> JsonDecode<ChatStreamRequest>::decode(const Json& v) {
  // An object may omit promptId, thinkingLevel, attachments and images, but the array form needs
  // all six places: five elements give "invalid length 5, expected struct ChatStreamRequest with 6
  // elements".
  return decode_record<ChatStreamRequest, 6>(v, "ChatStreamRequest", [&](ChatStreamRequest& o) -> Status {
    FIELD(o.request_id, std::string, "requestId", 0);
    FIELD(o.prompt_id, std::optional<std::string>, "promptId", 1);
    // An absent level is "medium"; an explicit null is a decoding error.
    if (v.is_array() || v.contains("thinkingLevel")) FIELD(o.thinking_level, ThinkingLevel, "thinkingLevel", 2);
    {
      // The two lists bypass FIELD, which would report an absent key as a missing field.
      auto r = list_or_empty<ThreadAttachmentInput>(v, "attachments", 3);
      if (!r) return std::unexpected(std::move(r.error()));
      o.attachments = std::move(*r);
    }
    {
      auto r = list_or_empty<ClientChatImage>(v, "images", 4);
      if (!r) return std::unexpected(std::move(r.error()));
      o.images = std::move(*r);
    }
    FIELD(o.messages, std::vector<ClientChatMessage>, "messages", 5);
    return {};
  });
}

#undef FIELD

}  // namespace sw
