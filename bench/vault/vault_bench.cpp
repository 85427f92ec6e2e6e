// vault_encrypt_batch / vault_decrypt_batch over 10,000 items of 1 KiB, against two references in the
// same run. First raw OpenSSL AES-256-GCM on the same data (one context, the nonces drawn up front so
// that it measures the cipher alone, output into a reused buffer): each benchmark runs three times, the
// ratio vault / raw is printed from the fastest run of each, by wall time and by CPU time, and once more
// from 30 pairs of reference and vault batches run by turns. Then `openssl speed -aead -evp aes-256-gcm`
// at 1 KiB (a new IV and a tag per record), by turns with vault batches, five rounds each way, both
// sides by CPU time (openssl speed counts its user time). The key is cached, so no keyring is involved.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <malloc.h>
#include <time.h>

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

// The reference: raw OpenSSL AES-256-GCM over the same items, one context, a nonce per item from a table
// drawn up front (the vault draws its own per batch, which the comparison charges to the vault).
struct RawGcm {
  RawGcm() : key(*cached_state().vault_key_cache), ctx(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    random_bytes(nonces.data(), nonces.size() * sizeof nonces[0]);
    for (std::size_t i = 0; i < kItems; ++i) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonces[i].data());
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
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr);
    for (std::size_t i = 0; i < kItems; ++i) {
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonces[i].data());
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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Bytes a second of `openssl speed -aead -evp aes-256-gcm` on 1 KiB records for one second, from its
// machine-readable answer ("+F:<n>:<name>:<bytes/s>"); -1 when it cannot be run.
double openssl_speed(bool decrypt) {
  const std::string cmd = std::string("openssl speed -mr -aead") + (decrypt ? " -decrypt" : "") +
                          " -evp aes-256-gcm -bytes 1024 -seconds 1 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double rate = -1;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "+F:", 3) != 0) continue;
    const char* last = std::strrchr(line, ':');
    if (last) rate = std::strtod(last + 1, nullptr);
  }
  pclose(p);
  return rate;
}

// The vault's bytes a second over about a second of CPU time on this thread.
double vault_rate(bool decrypt) {
  const double t0 = thread_cpu_seconds();
  std::size_t batches = 0;
  do {
    benchmark::DoNotOptimize(decrypt ? vault_decrypt_batch(cached_state(), sealed_items())
                                     : vault_encrypt_batch(cached_state(), plain_items()));
    ++batches;
  } while (thread_cpu_seconds() - t0 < 1.0);
  return static_cast<double>(batches * kItems * kItemBytes) / (thread_cpu_seconds() - t0);
}

// Five rounds of openssl speed then the vault; prints each round's ratio and the median.
void against_openssl_speed(bool decrypt) {
  std::vector<double> ratios;
  std::string rounds;
  for (int i = 0; i < 5; ++i) {
    const double ref = openssl_speed(decrypt);
    if (ref <= 0) {
      std::printf("openssl speed could not be run; no comparison\n");
      return;
    }
    const double ours = vault_rate(decrypt);
    ratios.push_back(ours / ref);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%.0f / %.0f MB/s", i ? ", " : "", ours / 1e6, ref / 1e6);
    rounds += buf;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s against openssl speed -aead -evp aes-256-gcm -bytes 1024 (CPU time): median %.2f, rounds %.2f-%.2f "
              "(target >= %.1f); vault / openssl: %s\n",
              decrypt ? "decrypt" : "encrypt", ratios[2], ratios.front(), ratios.back(), decrypt ? 0.9 : 0.7, rounds.c_str());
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
  against_openssl_speed(false);
  against_openssl_speed(true);
  std::printf("load %s\n", load().c_str());
  benchmark::Shutdown();
  return 0;
}
