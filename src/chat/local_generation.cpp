/*
 * Runs one answer on the loaded model: the job's messages become the bridge's C records, and each
 * piece the bridge generates returns through the token callback, passes the prompt guard and goes
 * to the page as an event. The callback and the blocking call share one context, built from the
 * job and completed with the call's statistics. A cancel from outside and a refusal by the guard
 * act through the same flag. Nothing here flushes the guard when generation ends; that is left to
 * whoever shares it.
 */
#include "chat/local_generation.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <variant>

#include "llama_bridge.h"
#include "util/secure.h"
#include "util/utf8.h"

namespace sw {

TokenContext make_token_context(LocalGenerationJob& job) {
  return TokenContext{.app = job.app.get(),
                      .request_id = job.request_id,
                      .backend = job.backend,
                      .guard = job.guard.get(),
                      .blocked = job.blocked.get(),
                      .cancel_to_raise = job.cancel.get(),
                      .cancel_to_test = job.cancel.get()};
}

// A context fresh from make_token_context() has no statistics, and then no notice is sent. The
// flag is set before the event goes out, so the two callers can't send it twice.
void emit_left_out_notice(TokenContext& ctx) {
  if (ctx.notice_sent || !ctx.stats || ctx.stats->left_out_messages <= 0) return;
  ctx.notice_sent = true;
  emit_chat_stream_event(*ctx.app, ctx.request_id, ChatEventKind::Delta, std::string(kLeftOutNotice), std::nullopt,
                         std::nullopt, ctx.backend);
}

bool on_generated_token(const char* text, std::size_t len, bool thinking, void* context) {
  auto* ctx = static_cast<TokenContext*>(context);
  if (!ctx) return true;
  if (ctx->cancel_to_test && ctx->cancel_to_test->load(std::memory_order_acquire)) return false;
  // Thinking is reported as an event without its text and skips the guard; the left-out notice
  // waits for the first answer text.
  if (thinking) {
    emit_chat_stream_event(*ctx->app, ctx->request_id, ChatEventKind::Thinking, std::nullopt, std::nullopt, std::nullopt,
                           ctx->backend);
    return true;
  }
  if (!text || len == 0) return true;
  emit_left_out_notice(*ctx);  // before the answer's first text
  std::string piece = decode_utf8_lossy(std::string_view(text, len));
  std::lock_guard l(ctx->guard->mu);
  auto outcome = guard_filter_chunk(ctx->guard->guard, piece);
  if (std::holds_alternative<GuardBlocked>(outcome)) {
    // `blocked` is stored before the cancel flag, so a thread that sees the cancel raised here
    // also sees that it was a refusal.
    ctx->blocked->store(true, std::memory_order_release);
    ctx->cancel_to_raise->store(true, std::memory_order_release);
    emit_chat_stream_event(*ctx->app, ctx->request_id, ChatEventKind::Blocked, std::string(kGuardRefusal), std::nullopt,
                           std::nullopt, ctx->backend);
    return false;
  }
  auto& released = std::get<GuardRelease>(outcome).text;
  if (!released.empty())
    emit_chat_stream_event(*ctx->app, ctx->request_id, ChatEventKind::Delta, std::move(released), std::nullopt,
                           std::nullopt, ctx->backend);
  return true;
}

Result<GenerationMetrics> generate_local(LocalGenerationJob& job) {
  // c_str() would end the prompt at its first NUL, so the bridge would get only part of it; such a
  // prompt is refused instead.
  if (job.system_prompt.find('\0') != std::string::npos) return fail("Hidden system prompt contained interior NUL byte");
  // NUL-terminated copies live until the call returns; user text loses its NUL characters.
  std::vector<std::string> contents;
  contents.reserve(job.messages.size());
  for (const auto& [role, content] : job.messages) {
    std::string c;
    c.reserve(content.size());
    for (char ch : content)
      if (ch != '\0') c += ch;
    contents.push_back(std::move(c));
  }
  std::vector<llama_bridge_message> msgs;
  msgs.reserve(job.messages.size() + 1);
  msgs.push_back({"system", job.system_prompt.c_str()});
  // The records hold bare pointers into `job` and `contents`, so neither may change until the
  // bridge has returned.
  for (std::size_t i = 0; i < job.messages.size(); ++i) msgs.push_back({job.messages[i].first.c_str(), contents[i].c_str()});
  std::vector<llama_bridge_image> imgs;
  for (const auto& img : job.images) imgs.push_back({img.data(), img.size()});

  char err[1024] = {};
  llama_bridge_gen_stats stats{};
  auto ctx = make_token_context(job);
  ctx.stats = &stats;
  static_assert(sizeof(std::atomic<bool>) == sizeof(bool) && std::atomic<bool>::is_always_lock_free);
  // The bridge reads the request's cancel flag itself between steps.
  const bool* cancel = reinterpret_cast<const bool*>(job.cancel.get());
#ifdef STILLWEND_TEST_HOOKS
  // Test builds: what each generation hands the bridge besides the conversation, for the window tests.
  if (const char* log = std::getenv("STILLWEND_TEST_GENERATION_LOG"); log && *log)
    std::ofstream(log, std::ios::app) << "level=" << static_cast<int>(job.level)
                                      << " max_tokens=" << thinking_token_budget(job.level) << "\n";
#endif
  int rc = llama_bridge_generate(job.model->handle, msgs.data(), msgs.size(), imgs.empty() ? nullptr : imgs.data(),
                                 imgs.size(), static_cast<int>(job.level), thinking_token_budget(job.level),
                                 kChatTemperature, on_generated_token, &ctx, cancel, &stats, err, sizeof err);
  // Wiped only now, because `msgs` pointed into these copies during the call; a failed call comes
  // through here too.
  for (auto& c : contents) secure_zero(c);
  job.model.reset();
  if (rc == 0) {
    // A block by the guard raised this same flag, so no notice follows a refusal.
    if (!job.cancel->load(std::memory_order_acquire)) emit_left_out_notice(ctx);  // also when no token came
    auto u32 = [](std::int32_t v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v); };
    return GenerationMetrics{u32(stats.prompt_tokens), u32(stats.cached_tokens), u32(stats.generated_tokens),
                             u32(stats.thinking_tokens), stats.ttft_ms, stats.decode_tps};
  }
  // strnlen bounds the read even if the bridge fills all 1024 bytes without a NUL.
  std::string text = decode_utf8_lossy(std::string_view(err, strnlen(err, sizeof err)));
  if (text.empty()) text = "In-process llama.cpp generation failed";
  return fail(std::move(text));
}

}  // namespace sw
