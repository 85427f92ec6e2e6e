// stillwend-gpu-probe: which GPUs the program's GPU backend takes. Copied into an application folder
// (the backend's library is looked for beside ggml's own only), it asks the GPU backend as the program
// does and prints "gpu devices: <n>", then "gpu: <name> (<memory> MiB)" for each. Exits 0.
#include <cstdio>

#include "cpu_backend.h"
#include "gpu_backend.h"

int main() {
  stillwend::cpu_backend::device();
  const auto& devices = stillwend::gpu_backend::devices();
  std::printf("gpu devices: %zu\n", devices.size());
  for (const auto& d : devices)
    std::printf("gpu: %s (%llu MiB)\n", d.name.c_str(), static_cast<unsigned long long>(d.memory_bytes >> 20));
  return 0;
}
