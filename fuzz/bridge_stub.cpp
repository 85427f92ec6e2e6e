// The bridge as the fuzz build sees it: nothing is ever loaded.
#include "llama_bridge.h"

extern "C" void llama_bridge_free(llama_bridge*) {}
extern "C" void llama_bridge_request_abort(void) {}
extern "C" void llama_bridge_reset_abort(void) {}
