#include "cpu_backend.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace stillwend::cpu_backend {
namespace {

std::string g_variant;  // file name of the loaded CPU library, set once under the call_once below

}  // namespace

std::string library_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || !info.dli_fname) return {};
  std::vector<char> buf(PATH_MAX);
  if (!realpath(info.dli_fname, buf.data())) return {};
  std::string path(buf.data());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace {

struct Candidate {
  int score;
  std::string name;
};

// The CPU libraries in `dir` (libggml-cpu-<generation>.so) that load here and that the running CPU can
// execute, best first. Each library rates the running CPU itself (0: an instruction it needs is
// missing). A library that cannot be loaded (damaged, unreadable, a missing dependency) is passed over,
// so the next best one is used.
std::vector<Candidate> candidates(const std::string& dir) {
  std::vector<Candidate> found;
  DIR* d = opendir(dir.c_str());
  if (!d) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    static const std::string prefix = "libggml-cpu-", suffix = ".so";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    using score_fn = int (*)();
    auto score = reinterpret_cast<score_fn>(dlsym(handle, "ggml_backend_score"));
    const int s = score ? score() : 0;
    dlclose(handle);
    if (s > 0) found.push_back({s, name});
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.name < b.name;
  });
  return found;
}

// Loads the best CPU library of ggml's folder. Only that folder is looked at: not the current directory,
// ggml's compiled-in folder or GGML_BACKEND_PATH, which ggml's own loader would also try, so nothing from
// where the program was started or from its environment is loaded into it.
void load_from_library_folder() {
  const std::string dir = library_folder();
  if (dir.empty()) return;
  for (const auto& c : candidates(dir)) {
    if (ggml_backend_load((dir + "/" + c.name).c_str())) {
      g_variant = c.name;
      return;
    }
  }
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
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) load_from_library_folder();
  });
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
}

std::string variant() {
  device();
  return g_variant;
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
