// The executable: start-up in order, then the window's event loop, which ends the process.
#include <glib.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kernel/hardware.h"
#include "llama_bridge.h"
#include "kernel/runtime.h"
#include "app/setup.h"
#include "app/startup.h"
#include "update/update.h"
#include "privacy/vault.h"
#include "shell/context.h"
#include "shell/gtk_shell.h"

namespace {

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  sw::end_process(code);
}

// Builds the application context on a thread with an 8 MiB stack and waits for it at once: the
// product's start-up builds it there so that its size never depends on the stack the process was
// started with (a secondary thread's default on macOS is 512 KiB). Here the build is small (the assets
// are a static table) and Linux gives the main thread 8 MiB by default, so the thread has no effect on
// Linux; it is kept so that start-up runs the same steps on every platform.
sw::shell::AppContext context_on_big_stack() {
  struct Job {
    sw::Result<sw::shell::AppContext> result = sw::fail("");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, 8u * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attr, [](void* p) -> void* {
        static_cast<Job*>(p)->result = sw::shell::generate_context();
        return nullptr;
      }, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.result) fatal("error while creating the application context: " + job.result.error(), 101);
  return std::move(*job.result);
}

[[noreturn]] void run(int argc, char** argv) {
  // The installed program's start-up check (the package test and the user's own): name and version.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    sw::shell::AppContext identity;
    std::printf("%s %s\n", identity.product_name.c_str(), identity.version.c_str());
    std::exit(0);
  }
  // Resolved before anything can replace the application directory (the restart after an update).
  (void)sw::running_program_path();
  sw::set_program_arguments(std::vector<std::string>(argv, argv + argc));
  // No core dumps: the process holds decrypted chat text and keys.
  rlimit none{0, 0};
#ifdef STILLWEND_TEST_HOOKS
  // Test builds only, when the test harness asks: a crash leaves a core file for its backtrace.
  if (std::getenv("STILLWEND_TEST_HOOKS") && std::getenv("STILLWEND_TEST_CORE_DUMPS") && getrlimit(RLIMIT_CORE, &none) == 0)
    none.rlim_cur = none.rlim_max;
  else
    none = {0, 0};
#endif
  setrlimit(RLIMIT_CORE, &none);
  sw::vault_tune_heap();  // before any thread starts
  // The hardware probe. A GPU counts only where ggml's Vulkan backend has a device of a real GPU type to
  // run on. Finding out loads the Vulkan loader and its drivers (some 50 ms) and sets
  // GGML_VK_VISIBLE_DEVICES (before any thread starts), so it is asked only where the probe's GPU
  // device nodes exist: without them the probe reports no GPU whatever the backend has.
  sw::ProbeRoots roots;
#ifdef STILLWEND_TEST_HOOKS
  // Test builds only, when a test asks: the device nodes are looked for in a folder the test made, so a
  // window test can show the GPU path (with the software device it allows) on a machine without a GPU.
  if (const char* nodes = std::getenv("STILLWEND_TEST_HOOKS") ? std::getenv("STILLWEND_TEST_DEVICE_DIR") : nullptr; nodes && *nodes)
    roots.dev = nodes;
#endif
  std::error_code no_node;
  if (std::filesystem::exists(roots.dev / "dri/renderD128", no_node) || std::filesystem::exists(roots.dev / "nvidia0", no_node)) {
    char gpu_name[256] = "";
    std::uint64_t gpu_memory = 0;
    roots.ggml_has_gpu_device = llama_bridge_gpu_devices(gpu_name, sizeof gpu_name, &gpu_memory) > 0;
    roots.ggml_gpu_name = gpu_name;
    roots.ggml_gpu_memory_bytes = gpu_memory;
  }
  sw::HardwareProfile hardware = sw::probe_hardware(roots);
  // The environment of the libraries, set before any thread starts (setenv is not thread-safe).
  // GGML_METAL_TENSOR_DISABLE keeps ggml's Metal backend off its tensor API on Apple GPUs. This build
  // has no Metal backend, so on Linux it has no effect; it is set as the product's start-up sets it, so
  // the steps are the same on every platform and a Metal build needs no change here.
  if (setenv("GGML_METAL_TENSOR_DISABLE", "1", 0) != 0) fatal("unable to set GGML_METAL_TENSOR_DISABLE");
  // Where GL itself runs on the CPU (Mesa's llvmpipe), the web view paints on the CPU too, unless the
  // user set the variable: its GPU painting through the software rasterizer compiles GL programs in LLVM
  // for every new kind of drawing (the chat screen's first frame waited 0.4-0.8 s for them) and costs
  // about twice the CPU a frame while an answer streams. Compositing stays as it is.
  if (sw::gl_is_software(roots, std::getenv("LIBGL_ALWAYS_SOFTWARE")) &&
      setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0) != 0)
    fatal("unable to set WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  // The hardware tier and the application state.
  auto tier = sw::derive_tier(hardware.total_ram_gb, hardware.has_gpu_acceleration);
  auto state = sw::make_app_state(std::move(hardware), tier);
  // The task runtime: its runtime pool and its blocking pool.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  static sw::Runtime runtime(cores, std::max(4u, cores));
  // What the shell is handed: the SQL plugin's databases, the managed state, the setup hook and the
  // run-event handler.
  sw::ShellSetup setup;
  setup.states = std::make_shared<sw::ManagedStates>(state);
  setup.databases = {sw::chat_database_registration()};
  auto states = setup.states;
  setup.setup = [states](const std::shared_ptr<sw::AppHandle>& app) { return sw::setup_app(app, *states); };
  setup.on_run_event = [states](sw::AppHandle& app, sw::RunEvent e) { sw::on_run_event(app, states, e); };
  // The application context (identity, version, embedded assets), built on a thread of its own.
  sw::shell::AppContext context = context_on_big_stack();
  // One instance a user: a second one must not open the same database.
  const char* user_data = g_get_user_data_dir();
  if (user_data && *user_data) {
    if (auto running = sw::take_single_instance_lock(std::filesystem::path(user_data) / context.identifier)) fatal(*running);
  }
  // The application: the shell with its options.
  sw::shell::ShellOptions options;
  for (int i = 0; i < argc; ++i) {
    options.argv.emplace_back(argv[i]);
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  auto app = sw::shell::build_app(std::move(context), std::move(setup), std::move(options));
  if (!app) fatal("error while building the application: " + app.error());
  // The event loop: window "main" and then the setup hook once it is ready.
  sw::shell::run_app(*app);
}

}  // namespace

int program_main(int argc, char** argv) { run(argc, argv); }

int main(int argc, char** argv) { return program_main(argc, argv); }
