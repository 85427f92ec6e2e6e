// The bridge's handle and process-wide state, shared by loading and generation.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat.h"
#include "llama.h"
#include "llama_bridge.h"
#include "prompt_cache.h"

struct mtmd_context;
struct ggml_threadpool;
struct common_speculative;

struct llama_bridge {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_model* draft_model = nullptr;
  llama_context* draft_ctx = nullptr;
  common_speculative* spec = nullptr;
  int32_t n_draft = 0;
  mtmd_context* mtmd = nullptr;
  const llama_vocab* vocab = nullptr;
  common_chat_templates* templates = nullptr;
  uint32_t n_ctx = 0, n_batch = 0, n_ubatch = 0;
  // The layers the model was loaded with on the GPU (the fit's choice when it ran; negative: all of
  // them), and whether a GPU device was there to take them.
  int32_t n_gpu_layers = 0;
  bool on_gpu = false;
  std::vector<llama_token> cached_tokens;
  // Prompt states of other conversations, set aside when a new one took the context; dropped (and
  // zero-filled) with the handle.
  bridge::PromptCache prompt_cache;
  std::mutex mutex;
  // One persistent CPU thread pool for the main and draft contexts, so a decoding step does not
  // start and join threads of its own.
  ggml_threadpool* threadpool = nullptr;

  // The running generation's cancel flag, read by the context's abort callback.
  std::atomic<const bool*> cancel{nullptr};
  // The fit writes pointers to these into the model parameters; they outlive the model load.
  std::vector<float> tensor_split;
  std::vector<llama_model_tensor_buft_override> buft_overrides;
};

namespace bridge {

bool abort_requested();
bool cancel_requested(const bool* cancel);
void clear_log();
std::string take_log();
// Copies `msg` into the caller's buffer: truncated to err_len - 1 bytes, always NUL-terminated.
void set_error(char* err, size_t err_len, const std::string& msg);
// The captured error log when it holds text, else the step's own message.
void set_error_log_or(char* err, size_t err_len, const char* fallback);

// The prompt as the model receives it: the template's parts for the messages and thinking level
// (message content flagged, so it is never parsed for special tokens), the template's extra stop
// strings, and, with thinking on, the session that parses the answer. The parts are zeroed on release.
struct RenderedPrompt {
  std::vector<common_chat_prompt_part> parts;
  std::vector<std::string> stops;
  std::unique_ptr<common_chat_session> session;
  RenderedPrompt() = default;
  RenderedPrompt(const RenderedPrompt&) = delete;
  RenderedPrompt& operator=(const RenderedPrompt&) = delete;
  ~RenderedPrompt();
};

// Renders the chat template of the handle for these messages at a thinking level (0 off, 1-3 low to
// high), with the image markers put at the start of the last user message. False with `error` set
// when the template cannot be rendered.
bool render_prompt(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                   const std::vector<std::string>& markers, RenderedPrompt& out, std::string& error);

// The tokens the rendered prompt of these messages makes, or -1 when it cannot be rendered or tokenized.
int64_t prompt_tokens(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs, int reasoning_level,
                      const std::vector<std::string>& markers);

// The conversation that fits the context with room for the answer (max_tokens, at most a quarter of the
// context; a quarter when 0): the leading system messages, then the newest turns, from a user message
// on. Older turns are left out instead of failing the request; the last user message and what follows
// it are always kept, so a question too long by itself still fails as before.
std::vector<llama_bridge_message> fit_history(llama_bridge* b, const llama_bridge_message* msgs, size_t n_msgs,
                                              int reasoning_level, int max_tokens, const std::vector<std::string>& markers);

}  // namespace bridge
