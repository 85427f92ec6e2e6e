/*
 * Runs one chat request from registration to its final event. The request gets a cancel flag under
 * its id, its images and messages are checked, attachment passages are put into the last user
 * message, and the prompt goes to the appliance or the loaded local model. Both routes work on the
 * same guard, blocked flag and cancel flag, so text the guard still holds back is settled here
 * once a route ends. Cancelling uses two lists in the application state: running streams by id,
 * and ids cancelled before they registered. Code that needs both locks active_streams_mu before
 * pending_cancels_mu.
 */
#include "chat/chat_stream.h"

#include "rag/document_context.h"

// g++ 12 misreads asio's recycling allocator of coroutine frames as a new/delete mismatch in large
// coroutines; the frame is allocated and freed by the same asio operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <variant>

#include "prompt_guard/presets.h"
#include "kernel/engine_status.h"
#include "privacy/network_guard.h"
#include "util/base64.h"
#include "util/trim.h"

namespace sw {

namespace {

// The size test comes first because std::equal reads sig.size() bytes from d without knowing where
// d ends. The cast matters where char is signed: 0x89 would be -119 there and could not equal the
// 137 held in d.
bool starts_with_bytes(const std::vector<std::uint8_t>& d, std::string_view sig) {
  return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin(),
                                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Looks at the leading bytes only, so a match does not prove that the image decodes. The declared
// mime type is not compared either: JPEG bytes sent as image/png pass.
bool known_image_signature(const std::vector<std::uint8_t>& d) {
  using namespace std::string_view_literals;
  return starts_with_bytes(d, "\x89PNG\r\n\x1A\n"sv) || starts_with_bytes(d, "\xFF\xD8\xFF"sv) ||
         starts_with_bytes(d, "GIF87a"sv) || starts_with_bytes(d, "GIF89a"sv) || starts_with_bytes(d, "BM"sv);
}

const char* const kNotLoaded = "In-process local inference engine is not loaded";
const char* const kShuttingDown = "Application is shutting down.";

}  // namespace

// All or nothing: the first image that fails a check refuses the whole message. An empty list
// succeeds with both result lists empty.
Result<CheckedImages> check_chat_images(const std::vector<ClientChatImage>& images) {
  if (images.size() > kMaxChatImages)
    return fail("At most " + std::to_string(kMaxChatImages) + " images can be attached per message.");
  CheckedImages out;
  std::size_t total = 0;
  for (const auto& img : images) {
    // The type is matched without case or outer spaces, so " Image/PNG " becomes "image/png". That
    // cleaned form is also what goes into the wire list.
    std::string mime(trim_ascii_space(img.mime));
    for (auto& c : mime)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (mime != "image/png" && mime != "image/jpg" && mime != "image/jpeg" && mime != "image/bmp" && mime != "image/gif")
      return fail("Unsupported image type '" + mime + "'. Supported formats: PNG, JPEG, BMP, GIF.");
    std::string data(trim_ascii_space(img.data_base64));
    // Length first, so an oversized image is refused before anything is decoded.
    if (data.empty() || data.size() > kMaxImageBase64Chars) return fail("Attached image must be non-empty and under 10 MB.");
    auto bytes = base64_decode(data);
    if (!bytes) return fail("Attached image is not valid base64 data.");
    // The size is checked again after decoding because the text limit is slightly loose:
    // 13,981,016 characters are 3,495,254 groups of four, which can hold 10,485,762 bytes, two
    // more than 10 MiB.
    if (bytes->empty() || bytes->size() > kMaxImageBytes) return fail("Attached image must be non-empty and under 10 MB.");
    total += bytes->size();
    // Each image can be within its own limit while the sum is not: two of 8 MiB reach exactly 16
    // MiB and pass, two of 9 MiB are refused at the second.
    if (total > kMaxCombinedImageBytes) return fail("Combined attached images exceed the 16 MB per-message limit.");
    if (!known_image_signature(*bytes)) return fail("Attached file is not a valid PNG, JPEG, BMP, or GIF image.");
    // Both lists grow together, after the last check, so index i means the same image in each.
    out.bytes.push_back(std::move(*bytes));
    out.wire.emplace_back(std::move(mime), std::move(data));
  }
  return out;
}

// Roles are compared exactly, and messages with another role, such as "system", are dropped
// without an error. The system prompt comes from the persona id instead.
ChatMessages keep_chat_messages(const std::vector<ClientChatMessage>& messages) {
  ChatMessages kept;
  for (const auto& m : messages)
    if (m.role == "user" || m.role == "assistant") kept.emplace_back(m.role, m.content);
  return kept;
}

// Counts down from size() to 1 and uses i - 1, because an unsigned index could not go below 0 to
// end the loop. For user, assistant, user, assistant the result is 2.
std::optional<std::size_t> last_user_message(const ChatMessages& kept) {
  for (std::size_t i = kept.size(); i > 0; --i)
    if (kept[i - 1].first == "user") return i - 1;
  return std::nullopt;
}

// Can be called more than once: the first call clears state_, so the destructor does nothing after
// an explicit release. The flag comparison protects a successor: if a second request took over
// this id, the entry holds its flag and has to stay, or that request could no longer be cancelled.
void StreamRegistration::release() {
  if (!state_) return;
  std::lock_guard l(state_->active_streams_mu);
  auto it = state_->active_streams.find(id_);
  if (it != state_->active_streams.end() && it->second == flag_) state_->active_streams.erase(it);
  state_ = nullptr;
}

std::pair<CancelFlag, std::unique_ptr<StreamRegistration>> register_chat_stream(AppState& state, const std::string& id) {
  auto flag = make_flag();
  CancelFlag older;
  {
    // This lock is held over both the pending check and the insertion. Otherwise a cancel could
    // arrive between them, find no running stream and leave its id in the pending list after it
    // had been searched, and the request would run on uncancelled.
    std::lock_guard streams(state.active_streams_mu);
    bool early = false;
    {
      std::lock_guard pending(state.pending_cancels_mu);
      auto it = std::find(state.pending_cancels.begin(), state.pending_cancels.end(), id);
      if (it != state.pending_cancels.end()) {
        // The remembered cancel is used up here, so it stops one request and not a later one with
        // the same id.
        state.pending_cancels.erase(it);
        early = true;
      }
    }
    if (early) {
      flag->store(true, std::memory_order_release);
    } else {
      // The map and the caller share one flag object. When the id is already taken, try_emplace
      // changes nothing, and the exchange puts the new flag in while keeping the old one to be
      // raised after the locks are released.
      auto [it, inserted] = state.active_streams.try_emplace(id, flag);
      if (!inserted) older = std::exchange(it->second, flag);
    }
  }
  if (older) older->store(true, std::memory_order_release);  // a newer request with the same id wins
  return {flag, std::make_unique<StreamRegistration>(&state, id, flag)};
}

// An id without a running stream may belong to a request still on its way or to one that has
// finished; the lists cannot tell these apart, so both are remembered.
void cancel_chat_stream(AppState& state, const std::string& request_id) {
  CancelFlag found;
  {
    std::lock_guard streams(state.active_streams_mu);
    auto it = state.active_streams.find(request_id);
    if (it != state.active_streams.end()) {
      found = std::move(it->second);
      state.active_streams.erase(it);
    } else {
      std::lock_guard pending(state.pending_cancels_mu);
      auto& q = state.pending_cancels;
      // A repeated cancel keeps the id's first place in the queue and does not push another id
      // out.
      if (std::find(q.begin(), q.end(), request_id) == q.end()) {
        q.push_back(request_id);
        while (q.size() > kMaxPendingCancels) q.pop_front();
      }
    }
  }
  if (found) found->store(true, std::memory_order_release);
}

namespace {

// The local answer of one request on the engine's loaded model, run on the blocking pool.
Task<Result<GenerationMetrics>> answer_locally(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                               std::shared_ptr<ChatRoutes> routes, std::string request_id,
                                               std::string backend, std::shared_ptr<SharedGuard> guard, CancelFlag blocked,
                                               CancelFlag cancel, std::string persona_id, ChatMessages messages,
                                               std::vector<std::vector<std::uint8_t>> images, ThinkingLevel level) {
  auto& engine = state->engine;
  // The operation begins before shutting_down is read. With the two swapped, a shutdown could
  // start in between and find no trace of this request in in_flight.
  auto op = EngineOperation::begin(engine.in_flight);
  if (engine.shutting_down->load(std::memory_order_acquire)) co_return fail(kShuttingDown);
  std::shared_ptr<LoadedModel> model;
  {
    // The copied pointer keeps the model alive even if the slot is given another one during
    // generation. The inner block ends the lock before the coroutine can suspend.
    std::lock_guard l(engine.model_slot->mu);
    model = engine.model_slot->slot.model;
  }
  if (!model) co_return fail(kNotLoaded);
  // Wait for the bridge here, suspended, not inside the bridge on a blocking thread.
  auto turn_lock = model->generation_lock;
  auto turn = co_await turn_lock->lock();

  LocalGenerationJob job{.app = std::move(app),
                         .request_id = std::move(request_id),
                         .backend = std::move(backend),
                         .guard = std::move(guard),
                         .blocked = std::move(blocked),
                         .cancel = std::move(cancel),
                         .system_prompt = hidden_system_prompt(persona_id),
                         .messages = std::move(messages),
                         .images = std::move(images),
                         .operation = std::move(op),
                         .model = std::move(model),
                         .level = level};
  // The work is a named local: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto work = [job = std::make_shared<LocalGenerationJob>(std::move(job)), generator = routes->local]() mutable {
    // The job (with its engine operation and model reference) is released on this thread, also after a
    // throw.
    auto owned = std::move(job);
    return generator(*owned);
  };
  std::string panic_format = "Inference worker panicked: {}";
  auto r = co_await run_blocking_caught(std::move(work), std::move(panic_format));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(*r);
}

}  // namespace

std::optional<std::string> local_document_context(std::vector<std::pair<std::string, std::string>> attachments,
                                                  std::string question) {
  std::vector<rag::DocumentInput> inputs;
  inputs.reserve(attachments.size());
  for (auto& [name, content] : attachments) inputs.push_back({std::move(name), std::move(content)});
  return rag::build_document_context(question, inputs);
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension. They are destroyed after the locals, so state outlives registration, which holds
// only a raw pointer to it.
Task<Result<Json>> chat_stream(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, ChatStreamRequest request,
                               std::shared_ptr<ChatRoutes> routes) {
  const std::string id = request.request_id;
  // Registration: the request's cancel flag; an early cancel ends the request at once.
  auto [cancel, registration] = register_chat_stream(*state, id);
  if (cancel->load(std::memory_order_acquire)) {
    // The entry is removed before the event goes out, here and at the other endings, so the id no
    // longer counts as running when the page learns of the end.
    registration.reset();
    emit_chat_stream_event(*app, id, ChatEventKind::Done);
    co_return Json(nullptr);
  }

  // Checks of the images, the persona and the messages: a refused request gets the command's error and
  // no event.
  auto images = check_chat_images(request.images);
  if (!images) co_return fail(std::move(images.error()));
  // Trimming serves only the blank test; an id with other characters is passed on exactly as sent.
  std::string persona_id = request.prompt_id && !trim_ascii_space(*request.prompt_id).empty() ? *request.prompt_id
                                                                                   : std::string(kDefaultPromptId);
  ChatMessages kept = keep_chat_messages(request.messages);
  if (kept.empty()) co_return fail("At least one valid user or assistant message is required.");

  // Document context: the attachments' passages put before the last user message.
  if (!request.attachments.empty() && routes->document_context) {
    // The kept messages may all be from the assistant. Then there is no question to search with,
    // and the attachments are left out.
    if (auto idx = last_user_message(kept)) {
      std::vector<std::pair<std::string, std::string>> copies;
      for (const auto& a : request.attachments) copies.emplace_back(a.filename, a.content);
      auto work = [builder = routes->document_context, copies = std::move(copies), question = kept[*idx].second]() mutable {
        return builder(std::move(copies), std::move(question));
      };
      std::string panic_format = "Document context task panicked: {}";
      auto ctx = co_await run_blocking_caught(std::move(work), std::move(panic_format));
      // Cancelled while the context was built: the request ends with "done" whatever the task gave.
      if (cancel->load(std::memory_order_acquire)) {
        registration.reset();
        emit_chat_stream_event(*app, id, ChatEventKind::Done);
        co_return Json(nullptr);
      }
      // The request passed its checks, so its failure also ends the stream with "error".
      if (!ctx) {
        registration.reset();
        emit_chat_stream_event(*app, id, ChatEventKind::Error, std::nullopt, ctx.error());
        co_return fail(std::move(ctx.error()));
      }
      // Context "C" and question "Q" become "C\nUser question:\nQ". When the builder found nothing
      // usable, the message stays as it was.
      if (*ctx) kept[*idx].second = **ctx + "\nUser question:\n" + kept[*idx].second;
    }
  }

  // The prompt guard, and whether the local engine could take over from the appliance.
  auto guard = std::make_shared<SharedGuard>();
  // No lock is needed yet, as no route has received the guard.
  guard->guard = persona_prompt_and_guard(persona_id);
  auto blocked = make_flag();
  auto streamed = make_flag();
  auto status = engine_status_snapshot(state->engine);
  // A request with images can only move to a local engine whose vision part is ready; a text
  // request needs just a healthy one. This is a snapshot, so answer_locally still checks that a
  // model is loaded.
  bool fallback_possible = status.healthy && (images->bytes.empty() || status.vision_ready);

  // Routing: the appliance when one is paired and enabled, else the local engine.
  std::optional<std::string> backend;
  // An empty outcome means that the local engine still has to answer. A filled one holds either
  // metrics or the error to report.
  std::optional<Result<GenerationMetrics>> outcome;
  auto target = routes->appliance ? routes->appliance->enabled_target() : std::nullopt;
  if (target) {
    auto refusal = air_gap_guard(*state->privacy, target->base_url, "E2EE Spark appliance inference");
    if (refusal) {
      // On a refusal nothing is sent to the appliance. Leaving outcome empty while naming the
      // backend is what leads to the local answer below; the other two branches fill outcome and
      // so end the request.
      if (target->auto_fallback_local && fallback_possible) {
        backend = "local_fallback";
      } else if (!images->bytes.empty() && !status.vision_ready) {
        outcome = fail(*refusal + " Local offline fallback requires the vision projector (mmproj) to be enabled first.");
      } else {
        outcome = fail(*refusal);
      }
    } else {
      // The messages are copied, not moved, because a fallback still needs them. The guard and the
      // flags are shared, so what the route changes in them is seen here.
      ApplianceRequest areq{.app = app,
                            .request_id = id,
                            .guard = guard,
                            .streamed = streamed,
                            .blocked = blocked,
                            .cancel = cancel,
                            .system_prompt = hidden_system_prompt(persona_id),
                            .messages = kept,
                            .images = images->wire,
                            .temperature = kChatTemperature,
                            .max_tokens = thinking_token_budget(request.thinking_level),
                            .level = request.thinking_level};
      auto r = co_await routes->appliance->stream(std::move(areq));
      append_network_log(*state->privacy, target->base_url, "E2EE Spark inference (" + target->model_name + ")",
                         r ? "ok" : "fallback/error");
      // The request's bytes count whatever the outcome: a failed stream still sent them.
      state->privacy->chat_bytes_sent.fetch_add(routes->appliance->take_bytes_sent());
      if (r) {
        backend = "spark";
        outcome = std::move(*r);
      } else if (r.error().unreachable && target->auto_fallback_local && !streamed->load() && !cancel->load() &&
                 fallback_possible) {
        std::lock_guard l(guard->mu);
        guard->guard = persona_prompt_and_guard(persona_id);  // appliance text does not count
        backend = "local_fallback";
      } else {
        outcome = fail(std::move(r.error().message));
      }
    }
  }

  // Local answer: the request's own, or the fallback when the appliance could not be reached.
  if (!outcome) {
    if (!backend) backend = "local";
    outcome = co_await answer_locally(app, state, routes, id, *backend, guard, blocked, cancel, persona_id,
                                      std::move(kept), std::move(images->bytes), request.thinking_level);
  }

  // End of stream: exactly one final event.
  registration.reset();
  if (!*outcome) {
    emit_chat_stream_event(*app, id, ChatEventKind::Error, std::nullopt, outcome->error(), std::nullopt, backend);
    co_return fail(std::move(outcome->error()));
  }
  // The guard may still hold the end of the answer, which has to be judged before "done". If the
  // answer was already blocked, nothing more is released. A block found here sends "blocked" and
  // then "done", not one in place of the other.
  if (!blocked->load(std::memory_order_acquire)) {
    std::lock_guard l(guard->mu);
    auto rest = guard_finish(guard->guard);
    if (std::holds_alternative<GuardBlocked>(rest)) {
      emit_chat_stream_event(*app, id, ChatEventKind::Blocked, std::string(kGuardRefusal), std::nullopt, std::nullopt,
                             backend);
    } else if (auto& text = std::get<GuardRelease>(rest).text; !text.empty()) {
      emit_chat_stream_event(*app, id, ChatEventKind::Delta, std::move(text), std::nullopt, std::nullopt, backend);
    }
  }
  emit_chat_stream_event(*app, id, ChatEventKind::Done, std::nullopt, std::nullopt, **outcome, backend);
  co_return Json(nullptr);
}

}  // namespace sw
