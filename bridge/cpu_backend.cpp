#include "cpu_backend.h"

#include <unistd.h>

#include <mutex>
#include <type_traits>
#include <string>
#include <vector>

namespace stillwend::cpu_backend {
namespace {

// The folder of the running program: the variants are installed beside it. Only this folder is
// searched (not the current directory, as ggml's default search would), so no library from
// wherever the program was started is ever loaded into it.
[[maybe_unused]] std::string program_folder() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

ggml_backend_reg_t registry() {
  ggml_backend_dev_t dev = device();
  return dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
}

template <typename Fn>
Fn* proc(const char* name) {
  ggml_backend_reg_t reg = registry();
  return reg ? reinterpret_cast<Fn*>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

}  // namespace

ggml_backend_dev_t device() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef GGML_BACKEND_DL
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
      const std::string dir = program_folder();
      if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
    }
#endif
  });
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}

ggml_backend_t init() {
  ggml_backend_dev_t dev = device();
  return dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
}

void set_threads(ggml_backend_t backend, int threads) {
  if (auto* fn = proc<std::remove_pointer_t<ggml_backend_set_n_threads_t>>("ggml_backend_set_n_threads")) fn(backend, threads);
}

ggml_threadpool_t threadpool_new(const ggml_threadpool_params& params) {
  auto* fn = proc<decltype(ggml_threadpool_new)>("ggml_threadpool_new");
  return fn ? fn(const_cast<ggml_threadpool_params*>(&params)) : nullptr;
}

void threadpool_free(ggml_threadpool_t pool) {
  if (!pool) return;
  if (auto* fn = proc<decltype(ggml_threadpool_free)>("ggml_threadpool_free")) fn(pool);
}

}  // namespace stillwend::cpu_backend
