/* Inference bridge over llama.cpp: a plain C interface of records, an opaque handle and explicit
 * free functions. One handle holds a model, its context and optionally a vision projector and a
 * draft model for speculative decoding. */
#ifndef STILLWEND_LLAMA_BRIDGE_H
#define STILLWEND_LLAMA_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct llama_bridge llama_bridge;

/* What to load and how. Zero numeric fields take the defaults noted. */
typedef struct llama_bridge_load_params {
  const char* model_path;  /* GGUF model; NULL or empty fails the load */
  const char* mmproj_path; /* vision projector; NULL or empty = none */
  const char* draft_path;  /* draft model for speculative decoding; NULL or empty = none */
  uint32_t n_ctx;          /* context tokens; 0 = 16384 */
  uint32_t n_batch;        /* logical batch; 0 = 2048; raised to n_ubatch when smaller */
  uint32_t n_ubatch;       /* physical micro-batch; 0 = 512 */
  int32_t n_gpu_layers;    /* >= 0 passed through (0 = CPU only); < 0 = automatic fit */
  int32_t n_threads;       /* <= 0 = 4 */
  uint32_t fit_margin_mib; /* per-device head-room kept free by the fit; 0 = 1024 */
  int32_t n_draft;         /* maximum draft tokens per speculative step; < 1 = no speculation */
  uint8_t flash_attn;      /* flash-attention mode: 0 disabled, 1 enabled */
  uint8_t kv_cache_q8;     /* nonzero: K and V cache in Q8_0, else F16 */
  uint8_t reserved;        /* always 0 */
} llama_bridge_load_params;

typedef struct llama_bridge_message {
  const char* role;    /* "system", "user", "assistant", ...; NULL = "user" */
  const char* content; /* NULL = empty text */
} llama_bridge_message;

typedef struct llama_bridge_image {
  const uint8_t* data; /* encoded PNG, JPEG, BMP or GIF file */
  size_t len;
} llama_bridge_image;

typedef struct llama_bridge_gen_stats {
  int32_t prompt_tokens;
  int32_t cached_tokens;    /* prompt tokens reused from the previous generation's KV cache */
  int32_t generated_tokens; /* sampled tokens that were not end-of-generation tokens */
  int32_t thinking_tokens;  /* tokens that extended the thinking text */
  double ttft_ms;           /* start of prompt processing to the first generated token */
  double decode_tps;        /* generated tokens per second from the first token */
  int32_t left_out_messages; /* older messages left out so the conversation fits the context; set
                                before the first callback */
} llama_bridge_gen_stats;

/* Answer deltas (thinking false): `len` bytes of whole UTF-8, not NUL-terminated. (NULL, 0, true)
 * is a thinking heartbeat. Returning false stops the generation. */
typedef bool (*llama_bridge_token_cb)(const char* text, size_t len, bool thinking, void* user);

/* Loads a model; NULL on failure with the message in err (truncated, always NUL-terminated). */
llama_bridge* llama_bridge_load(const llama_bridge_load_params* p, char* err, size_t err_len);

/* Generates an answer to the conversation. reasoning_level: 0 off, 1 low, 2 medium, 3 high.
 * max_tokens 0 = as many as fit. `cancel` (may be NULL) is read atomically during the run.
 * Returns 0 when it ended normally (end of generation, stop string, callback, cancel, abort,
 * limit) and -1 after an error, with the message in err. */
int llama_bridge_generate(llama_bridge* bridge, const llama_bridge_message* msgs, size_t n_msgs,
                          const llama_bridge_image* imgs, size_t n_imgs, int reasoning_level, int max_tokens,
                          float temperature, llama_bridge_token_cb cb, void* user, const bool* cancel,
                          llama_bridge_gen_stats* stats, char* err, size_t err_len);

bool llama_bridge_has_vision(const llama_bridge* bridge);
bool llama_bridge_has_draft(const llama_bridge* bridge);

/* Frees a handle returned by loading; NULL is ignored. Must not run during a generation on it. */
void llama_bridge_free(llama_bridge* bridge);
/* Raises the process-wide abort flag: loads and generations stop at their next check. */
void llama_bridge_request_abort(void);
/* Lowers the process-wide abort flag. */
void llama_bridge_reset_abort(void);

/* Where a handle's model runs: true when its layers went to a GPU, with the layer count the load used
 * (the automatic fit's choice when it ran; negative: all of them) in `gpu_layers` and the context's tokens
 * in `n_ctx` (each may be NULL). False for NULL and for a model on the CPU. */
bool llama_bridge_offload(const llama_bridge* bridge, int32_t* gpu_layers, uint32_t* n_ctx);
/* The layers the offload counts for a handle's model: its repeating layers and the output layer (a layer
 * count of this or more puts the whole model on the GPU). 0 for NULL. */
int32_t llama_bridge_layer_count(const llama_bridge* bridge);

/* The GPUs loads offload to: ggml's Vulkan backend, loaded once from the folder of ggml's own library
 * when the machine has a Vulkan device of a real GPU type (discrete or integrated). Returns how many
 * there are (0: everything runs on the CPU); the first one's name goes to `name` (truncated, always
 * NUL-terminated; may be NULL) and its memory to `memory_bytes` (may be NULL). The first call sets
 * GGML_VK_VISIBLE_DEVICES: make it before other threads start. */
int llama_bridge_gpu_devices(char* name, size_t name_len, uint64_t* memory_bytes);

#ifdef __cplusplus
}
#endif

#endif
