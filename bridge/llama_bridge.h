/* Inference bridge over llama.cpp: a plain C interface of records, an opaque handle and explicit
 * free functions. (Foundation subset: loading and generation are added with the bridge itself.) */
#ifndef STILLWEND_LLAMA_BRIDGE_H
#define STILLWEND_LLAMA_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct llama_bridge llama_bridge;

/* Frees a handle returned by loading; null is ignored. */
void llama_bridge_free(llama_bridge* bridge);
/* Raises the process-wide abort flag: a running generation stops at its next check. */
void llama_bridge_request_abort(void);
/* Lowers the process-wide abort flag. */
void llama_bridge_reset_abort(void);

#ifdef __cplusplus
}
#endif

#endif
