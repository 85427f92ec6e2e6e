// vault_encrypt_batch / vault_decrypt_batch over 10,000 items of 1 KiB, against raw OpenSSL AES-256-GCM
// on the same data in the same run (one context, a fresh nonce per item, output into a reused buffer).
// The key is cached, so no keyring is involved. Each benchmark runs three times; the ratio vault / raw
// is printed from the fastest run of each, by wall time and by CPU time, and once more from 30 pairs
// of reference and vault batches run by turns (the steadiest figure on a shared machine).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>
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

// The reference: raw OpenSSL AES-256-GCM over the same items, one context, a fresh nonce per item.
struct RawGcm {
  RawGcm() : key(*cached_state().vault_key_cache), ctx(EVP_CIPHER_CTX_new()) {
    std::uint8_t nonce[12];
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    for (std::size_t i = 0; i < kItems; ++i) {
      random_bytes(nonce, sizeof nonce);
      std::memcpy(nonces[i].data(), nonce, sizeof nonce);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, sealed[i].data(), &len, reinterpret_cast<const std::uint8_t*>(plain_items()[i].data()), kItemBytes);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tags[i].data());
    }
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;

  void encrypt_all() {
    const auto& items = plain_items();
    std::uint8_t nonce[12];
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    for (std::size_t i = 0; i < kItems; ++i) {
      random_bytes(nonce, sizeof nonce);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const std::uint8_t*>(items[i].data()), kItemBytes);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  bool decrypt_all() {
    bool ok = true;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    for (std::size_t i = 0; i < kItems; ++i) {
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonces[i].data());
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed[i].data(), kItemBytes);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tags[i].data());
      ok &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    }
    benchmark::DoNotOptimize(out.data());
    return ok;
  }

  VaultKey key;
  EVP_CIPHER_CTX* ctx;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kItemBytes + 16), tag = std::vector<std::uint8_t>(16);
  std::vector<std::vector<std::uint8_t>> sealed = std::vector<std::vector<std::uint8_t>>(kItems, std::vector<std::uint8_t>(kItemBytes));
  std::vector<std::vector<std::uint8_t>> tags = std::vector<std::vector<std::uint8_t>>(kItems, std::vector<std::uint8_t>(16));
  std::vector<std::array<std::uint8_t, 12>> nonces = std::vector<std::array<std::uint8_t, 12>>(kItems);
};

void raw_gcm(benchmark::State& state, bool encrypt) {
  RawGcm raw;
  for (auto _ : state) {
    if (encrypt) raw.encrypt_all();
    else if (!raw.decrypt_all()) state.SkipWithError("reference tag check failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}

const std::vector<std::string>& sealed_items() {
  static const auto sealed = vault_encrypt_batch(cached_state(), plain_items()).value();
  return sealed;
}

// The reference batch and the vault batch by turns, 30 times each; the ratio of the median times.
// Load on a shared machine comes and goes within seconds, so pairs taken a moment apart compare
// better than two benchmarks run one after the other.
double interleaved_ratio(bool encrypt) {
  RawGcm raw;
  std::vector<double> r, v;
  auto secs = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 30; ++i) {
    r.push_back(secs([&] { encrypt ? raw.encrypt_all() : (void)raw.decrypt_all(); }));
    v.push_back(secs([&] {
      benchmark::DoNotOptimize(encrypt ? vault_encrypt_batch(cached_state(), plain_items())
                                       : vault_decrypt_batch(cached_state(), sealed_items()));
    }));
  }
  auto median = [](std::vector<double> x) {
    std::nth_element(x.begin(), x.begin() + x.size() / 2, x.end());
    return x[x.size() / 2];
  };
  return median(r) / median(v);
}

void BM_RawEncrypt(benchmark::State& s) { raw_gcm(s, true); }
void BM_RawDecrypt(benchmark::State& s) { raw_gcm(s, false); }

void BM_VaultEncryptBatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vault_encrypt_batch(cached_state(), plain_items()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kItems * kItemBytes));
}

void BM_VaultDecryptBatch(benchmark::State& state) {
  const auto& sealed = sealed_items();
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
  vault_tune_heap();  // as the application does at start-up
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
    std::printf("%s throughput / raw AES-256-GCM: %.2f by wall time, %.2f by CPU time (target >= 0.7)\n", vault,
                by_wall, by_cpu);
  };
  ratio("BM_VaultEncryptBatch", "BM_RawEncrypt");
  ratio("BM_VaultDecryptBatch", "BM_RawDecrypt");
  auto load = [] {
    double l[3] = {};
    getloadavg(l, 3);
    return std::to_string(l[0]).substr(0, 5) + " " + std::to_string(l[1]).substr(0, 5) + " " + std::to_string(l[2]).substr(0, 5);
  };
  // The table above ran with the application's start-up heap settings; the same pairs once more with
  // glibc's defaults show what they are worth.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const double enc_default = interleaved_ratio(true), dec_default = interleaved_ratio(false);
  vault_tune_heap();
  const double enc = interleaved_ratio(true), dec = interleaved_ratio(false);
  std::printf("interleaved, median of 30 pairs: encrypt %.2f, decrypt %.2f (target >= 0.7); with glibc's default heap "
              "settings: encrypt %.2f, decrypt %.2f; load %s\n",
              enc, dec, enc_default, dec_default, load().c_str());
  benchmark::Shutdown();
  return 0;
}
