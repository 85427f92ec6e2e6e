// stillwend-cpu-probe: which CPU library the program's loader picks and whether its kernels compute.
// Copied into an application folder (the loader looks beside the running program only), it loads the
// CPU backend as the program does, prints "cpu library: <file>", then multiplies a Q4_0 and an F16
// matrix by an F32 one on that backend and compares with the same products in double precision from
// ggml's own dequantization. Exits 0 when both agree, 1 when they do not, 3 when no library loads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_backend.h"
#include "ggml-alloc.h"
#include "ggml.h"

namespace {

constexpr int K = 512, M = 96, N = 7;

float value(std::uint32_t& state) {  // a fixed pseudo-random sequence in [-1, 1)
  state = state * 1664525u + 1013904223u;
  return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// Largest difference between the backend's product of `type` weights and the double-precision product
// of the same weights as ggml dequantizes them, relative to the largest product.
double check(ggml_backend_t backend, ggml_type type) {
  std::uint32_t seed = 12345u + static_cast<std::uint32_t>(type);
  std::vector<float> w(static_cast<std::size_t>(K) * M), x(static_cast<std::size_t>(K) * N);
  for (auto& v : w) v = value(seed);
  for (auto& v : x) v = value(seed);
  std::vector<std::uint8_t> packed(ggml_row_size(type, K) * M);
  ggml_quantize_chunk(type, w.data(), packed.data(), 0, M, K, nullptr);
  std::vector<float> unpacked(w.size());
  ggml_get_type_traits(type)->to_float(packed.data(), unpacked.data(), static_cast<std::int64_t>(w.size()));

  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, type, K, M);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ggml_backend_tensor_set(a, packed.data(), 0, packed.size());
  ggml_backend_tensor_set(b, x.data(), 0, x.size() * sizeof(float));
  double worst = -1;
  if (ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS) {
    std::vector<float> got(static_cast<std::size_t>(M) * N);
    ggml_backend_tensor_get(c, got.data(), 0, got.size() * sizeof(float));
    double scale = 0, diff = 0;
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < M; ++i) {
        double want = 0;
        for (int k = 0; k < K; ++k) want += static_cast<double>(unpacked[i * K + k]) * x[j * K + k];
        scale = std::max(scale, std::fabs(want));
        diff = std::max(diff, std::fabs(want - got[j * M + i]));
      }
    worst = diff / scale;
  }
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  return worst;
}

}  // namespace

int main() {
  if (!stillwend::cpu_backend::device()) {
    std::printf("cpu library: none\n");
    return 3;
  }
  const std::string name = stillwend::cpu_backend::variant();
  std::printf("cpu library: %s\n", name.empty() ? "built in" : name.c_str());
  ggml_backend_t backend = stillwend::cpu_backend::init();
  if (!backend) return 3;
  stillwend::cpu_backend::set_threads(backend, 2);
  int status = 0;
  // The activations are rounded to 8 bits (Q4_0) or to F16 on the way into the kernels: a relative
  // error of a few thousandths is that rounding, a wrong kernel is off by far more.
  for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_F16}) {
    const double err = check(backend, type);
    const bool ok = err >= 0 && err < 0.02;
    std::printf("%s product: %s (relative error %.2g)\n", ggml_type_name(type), ok ? "agrees" : "WRONG", err);
    if (!ok) status = 1;
  }
  ggml_backend_free(backend);
  return status;
}
