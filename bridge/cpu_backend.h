#pragma once
// The ggml CPU backend: one library for each CPU generation beside ggml's own (the application folder
// in the install), of which the best one the running CPU can execute is loaded at run time.
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <string>

namespace stillwend::cpu_backend {

// The folder ggml's own library was loaded from, where the backend libraries sit beside it. In the
// install that is the application's folder (the program finds its libraries there through its $ORIGIN
// run path); in a build tree it is the llama.cpp build's library folder. Empty when it cannot be told.
std::string library_folder();

// Loads the CPU backend once; later calls return at once. Safe from any thread. Returns the CPU device, or nullptr when no variant could be loaded.
ggml_backend_dev_t device();

// The file name of the CPU library that was loaded (libggml-cpu-<generation>.so), empty when none
// could be loaded.
std::string variant();

// A CPU backend instance (nullptr when there is no CPU device).
ggml_backend_t init();

// Sets the number of threads of a CPU backend instance.
void set_threads(ggml_backend_t backend, int threads);

// The CPU backend's own thread pool (nullptr when it cannot be made).
ggml_threadpool_t threadpool_new(const ggml_threadpool_params& params);
void threadpool_free(ggml_threadpool_t pool);

}  // namespace stillwend::cpu_backend
