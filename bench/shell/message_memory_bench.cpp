// Peak memory of a 25 MiB attachment as the front end sends it (a JSON list of numbers in the
// command message), from the message text to the bytes the command body holds. Each way runs in a
// child process of its own, so each peak (VmHWM, which includes the message text) is its own.
// Reference, measured in the same run: the value-tree way (parse the whole message into a tree,
// copy the arguments out of it into the invocation, decode the list from the tree).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "app/commands.h"
#include "shell/message.h"

#include "peak_memory.h"

namespace {

std::size_t through_reader(const std::string& text) {
  auto m = sw::shell::read_command_message(text);
  if (!m) std::abort();
  sw::Call call(sw::Invocation{std::move(m->cmd), std::move(m->args), sw::Responder()}, nullptr, nullptr);
  auto bytes = call.take_bytes("bytes");
  return bytes ? bytes->size() : 0;
}

std::size_t through_tree(const std::string& text) {
  sw::Json message = sw::Json::parse(text);
  sw::Json args = message["args"];
  sw::Call call(sw::Invocation{message["cmd"].get<std::string>(), args, sw::Responder()}, nullptr, nullptr);
  auto bytes = call.arg<std::vector<std::uint8_t>>("bytes");
  return bytes ? bytes->size() : 0;
}

void measure(const char* name, std::size_t (*way)(const std::string&), const std::string& text, long base_kib) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    auto start = std::chrono::steady_clock::now();
    std::size_t n = way(text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = vm_hwm_kib();
    std::printf("%-12s bytes %zu  peak %7.1f MiB  (+%6.1f MiB over the text)  %.2f s\n", name, n, peak / 1024.0,
                (peak - base_kib) / 1024.0, secs);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  const std::size_t size = 25u << 20;
  std::mt19937 rng(7);
  std::string text = R"({"cmd":"extract_attachment_text","key":"k","args":{"filename":"big.txt","bytes":[)";
  text.reserve(text.size() + 4 * size + 8);
  for (std::size_t i = 0; i < size; ++i) {
    text += std::to_string(rng() & 0xff);
    text += ',';
  }
  text.back() = ']';
  text += "}}";
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  const long base = vm_hwm_kib();
  std::printf("25 MiB attachment, message text %.1f MiB, process before %.1f MiB, load average %.2f %.2f %.2f\n",
              text.size() / 1048576.0, base / 1024.0, load[0], load[1], load[2]);
  measure("reader", through_reader, text, base);
  measure("tree (ref)", through_tree, text, base);
  return 0;
}
