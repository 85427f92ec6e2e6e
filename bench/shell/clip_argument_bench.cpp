// What a 120 s dictation clip (1,920,000 samples at 16 kHz) costs from the page's bytes to the floats
// the transcription command is handed, by route, each in a child process of its own: its CPU time and
// its peak memory over the clip itself (VmHWM). The reference, in the same run: one copy of the
// clip's bytes into fresh memory.
//   clip_argument_bench                 every route, by turns, BENCH_ROUNDS rounds (default 3)
//   clip_argument_bench <route>         one route once (copy, floats, list, message): for whole-process timing
// Routes: "floats" the Float32Array uploaded in 1 MiB pieces and handed over as floats; "list" the
// same samples as a list of numbers uploaded as bytes and rebuilt as the message's list of numbers,
// then decoded number by number (the route of a dictation before, its decode as the command did it:
// the list decoded into a vector, then copied out); "message" the list written into the message text.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "shell/message.h"
#include "shell/upload.h"
#include "util/secure.h"

#include "peak_memory.h"

namespace {

using sw::shell::UploadStore;

constexpr std::size_t kSamples = 1'920'000;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<float> clip() {
  std::vector<float> s(kSamples);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(std::sin(i / 7.0) * 0.4 * std::sin(i / 9000.0));
  return s;
}

// The page's bytes uploaded as the bridge sends them: announced, then 1 MiB pieces.
std::string upload(UploadStore& store, const std::uint8_t* bytes, std::size_t size, sw::shell::UploadKind kind) {
  auto slot = store.open(1, size, UploadStore::Clock::now(), kind);
  if (!slot) std::abort();
  for (std::size_t at = 0; at < size || at == 0; at += sw::shell::kMaxPieceBytes) {
    const std::size_t n = std::min(sw::shell::kMaxPieceBytes, size - at);
    if (!store.append(*slot, std::span(bytes + at, n))) std::abort();
    auto id = store.finish(*slot, UploadStore::Clock::now());
    if (!id) std::abort();
    if (at + n >= size) return *id;
    slot = store.resume(*id, 1, UploadStore::Clock::now());
    if (!slot) std::abort();
  }
  std::abort();
}

// The command's argument through the shell's resolution and the call, as the message channel and the
// dispatcher hand it over.
std::vector<float> through_call(sw::Json args, UploadStore& store, bool old_decode) {
  sw::FloatArgs floats;
  if (!sw::shell::resolve_uploads(args, floats, store, 1, UploadStore::Clock::now())) std::abort();
  sw::Call call(sw::Invocation{"transcribe_voice", std::move(args), sw::Responder(), std::move(floats)}, nullptr, nullptr);
  if (old_decode) {
    auto values = call.arg<std::vector<float>>("samples");
    if (!values) std::abort();
    return std::vector<float>(values->begin(), values->end());
  }
  auto samples = call.take_floats("samples");
  if (!samples) std::abort();
  return std::move(*samples);
}

std::vector<float> route(const std::string& name, const std::vector<float>& page, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.data());
  const std::size_t size = page.size() * sizeof(float);
  if (name == "copy") {
    std::vector<float> out(page.size());
    std::memcpy(out.data(), page.data(), size);
    return out;
  }
  UploadStore store;
  if (name == "floats") {
    auto id = upload(store, bytes, size, sw::shell::UploadKind::Floats);
    return through_call(sw::Json{{"samples", {{"$floats", id}}}, {"sampleRate", 16000}}, store, false);
  }
  if (name == "list") {
    auto id = upload(store, bytes, size, sw::shell::UploadKind::Bytes);
    return through_call(sw::Json{{"samples", {{"$samples", id}}}, {"sampleRate", 16000}}, store, true);
  }
  if (name == "message") {
    auto m = sw::shell::read_command_message(text);
    if (!m) std::abort();
    return through_call(std::move(m->args), store, false);
  }
  std::fprintf(stderr, "unknown route %s\n", name.c_str());
  std::exit(2);
}

void measure(const std::string& name, const std::vector<float>& page, const std::string& text) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const long base = vm_hwm_kib();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = route(name, page, text);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    const long peak = vm_hwm_kib();
    if (out.size() != page.size() || std::memcmp(out.data(), page.data(), page.size() * sizeof(float)) != 0) std::abort();
    std::printf("  %-8s CPU %7.2f ms  wall %7.2f ms  peak +%6.1f MiB over the clip\n", name.c_str(), cpu * 1e3, wall * 1e3,
                (peak - base) / 1024.0);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  %-8s failed\n", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The random source an upload's id is drawn from starts once per process, as in the application.
  (void)sw::random_hex(16);
  const auto page = clip();
  // The page's JSON text of the list, as JSON.stringify writes an Array of these samples.
  std::string text;
  if (argc < 2 || std::strcmp(argv[1], "message") == 0) {
    text = R"({"cmd":"transcribe_voice","key":"k","args":{"samples":[)";
    char number[32];
    for (float f : page) {
      std::snprintf(number, sizeof number, "%.9g,", static_cast<double>(f));
      text += number;
    }
    text.back() = ']';
    text += R"(,"sampleRate":16000}})";
  }
  if (argc >= 2) {
    auto out = route(argv[1], page, text);
    return out.size() == page.size() ? 0 : 1;
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 3;
  std::printf("120 s clip, %zu samples (%.2f MiB), load average %.2f %.2f %.2f\n", page.size(),
              page.size() * sizeof(float) / 1048576.0, load[0], load[1], load[2]);
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    for (const char* name : {"copy", "floats", "list", "message"}) measure(name, page, text);
  }
  return 0;
}
