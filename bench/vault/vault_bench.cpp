// vault_encrypt_batch / vault_decrypt_batch over 10,000 items of 1 KiB, against raw OpenSSL AES-256-GCM
// on the same data in the same run (one context, a fresh nonce per item, output into a reused buffer).
// The key is cached, so no keyring is involved. Each benchmark runs three times; the ratio vault / raw
// is printed from the fastest run of each, by wall time and by CPU time (both are single-threaded, so
// on a shared machine the CPU time is the steadier of the two).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>

#include "privacy/vault.h"
#include "util/secure.h"

using namespace sw;

namespace {

constexpr std::size_t kItems = 10000, kItemBytes = 1024;

const std::vector<std::string>& plain_items() {
  static const std::vector<std::string> items = [] {
    std::vector<std::string> v(kItems);
    for (std::size_t i = 0; i < kItems; ++i) {
      v[i].resize(kItemBytes);
      for (std::size_t k = 0; k < kItemBytes; ++k) v[i][k] = static_cast<char>('a' + (i * 31 + k * 7) % 26);
    }
    return v;
  }();
  return items;
}

PrivacyState& cached_state() {
  static PrivacyState* p = [] {
    auto* s = new PrivacyState;
    VaultKey k;
    random_bytes(k.bytes.data(), k.bytes.size());
    s->vault_key_cache = k;
    return s;
  }();
  return *p;
}

void raw_gcm(benchmark::State& state, bool encrypt) {
  const auto& items = plain_items();
  VaultKey key = *cached_state().vault_key_cache;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(kItemBytes + 16), tag(16);
  std::vector<std::vector<std::uint8_t>> sealed(kItems, std::vector<std::uint8_t>(kItemBytes)), tags(kItems, tag);
  std::uint8_t nonce[12] = {};
  std::vector<std::array<std::uint8_t, 12>> nonces(kItems);
  auto enc_all = [&](bool keep) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    for (std::size_t i = 0; i < kItems; ++i) {
      random_bytes(nonce, sizeof nonce);
      if (keep) std::memcpy(nonces[i].data(), nonce, sizeof nonce);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, keep ? sealed[i].data() : out.data(), &len, reinterpret_cast<const std::uint8_t*>(items[i].data()), kItemBytes);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, keep ? tags[i].data() : tag.data());
    }
  };
  if (encrypt) {
    for (auto _ : state) {
      enc_all(false);
      benchmark::DoNotOptimize(out.data());
    }
  } else {
    enc_all(true);
    for (auto _ : state) {
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
      for (std::size_t i = 0; i < kItems; ++i) {
        int len = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonces[i].data());
        EVP_DecryptUpdate(ctx, out.data(), &len, sealed[i].data(), kItemBytes);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tags[i].data());
        if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("reference tag check failed");
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}

void BM_RawEncrypt(benchmark::State& s) { raw_gcm(s, true); }
void BM_RawDecrypt(benchmark::State& s) { raw_gcm(s, false); }

void BM_VaultEncryptBatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vault_encrypt_batch(cached_state(), plain_items()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}

void BM_VaultDecryptBatch(benchmark::State& state) {
  static const auto sealed = vault_encrypt_batch(cached_state(), plain_items()).value();
  if (vault_decrypt_batch(cached_state(), sealed).value() != plain_items()) state.SkipWithError("the batch did not open to its texts");
  for (auto _ : state) benchmark::DoNotOptimize(vault_decrypt_batch(cached_state(), sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}

BENCHMARK(BM_RawEncrypt)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_VaultEncryptBatch)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_RawDecrypt)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_VaultDecryptBatch)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Keeps each benchmark's fastest time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      keep_min(wall, name, r.GetAdjustedRealTime());
      keep_min(cpu, name, r.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> wall, cpu;

 private:
  static void keep_min(std::map<std::string, double>& m, const std::string& k, double v) {
    auto [it, fresh] = m.emplace(k, v);
    if (!fresh) it->second = std::min(it->second, v);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* vault, const char* raw) {
    auto of = [&](const std::map<std::string, double>& m) {
      auto v = m.find(vault), r = m.find(raw);
      return v == m.end() || r == m.end() ? -1.0 : r->second / v->second;
    };
    const double by_wall = of(reporter.wall), by_cpu = of(reporter.cpu);
    if (by_wall < 0) return;
    std::printf("%s throughput / raw AES-256-GCM: %.2f by wall time, %.2f by CPU time (target >= 0.5)\n", vault,
                by_wall, by_cpu);
  };
  ratio("BM_VaultEncryptBatch", "BM_RawEncrypt");
  ratio("BM_VaultDecryptBatch", "BM_RawDecrypt");
  benchmark::Shutdown();
  return 0;
}
