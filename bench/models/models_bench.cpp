// Times one SHA-256 of a file, or one verified download, and prints the seconds. Driven by run.sh,
// which times the reference tools on the same inputs in the same run.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <iostream>

#include "catalog/integrity.h"
#include "downloader/download.h"

namespace {
// main picks a mode from its first argument, and the three timed modes share one clock that starts
// before the mode is chosen. Hashing goes either through the library's own function or through a
// local loop whose digest is discarded. A download runs as a coroutine on a runtime while main
// blocks on its future, with BenchApp standing in for the application: one directory for all
// paths, no windows, events dropped. Seconds reach standard output only after success; digests and
// errors go to standard error, so a script can read the number alone.
class BenchApp : public sw::AppHandle {
 public:
  explicit BenchApp(std::filesystem::path d) : dir_(std::move(d)) {}
  sw::Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  std::optional<std::filesystem::path> user_dir(sw::UserDir) const override { return dir_; }
  void emit(std::string_view, const sw::Json&) override {}
  // Answers at once with no choice, so a caller waiting on the callback is not left hanging.
  void show_save_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(std::nullopt); }
  void show_open_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(std::nullopt); }
  bool has_window(std::string_view) const override { return false; }
  sw::Status set_content_protection(std::string_view, bool) override { return {}; }
  sw::Status reveal_in_file_manager(const std::filesystem::path&) override { return {}; }
  void request_exit(int) override {}
  void request_restart(std::filesystem::path) override {}

 private:
  std::filesystem::path dir_;
};
// The library's hashing loop with a chosen read size and access advice, to compare read sizes.
bool sha256_with(const char* path, std::size_t read_bytes, int advice) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A negative advice skips the call and leaves the kernel's default read-ahead; offset 0 with
  // length 0 covers the whole file.
  if (advice >= 0) ::posix_fadvise(fd, 0, 0, advice);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[read_bytes]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  ssize_t n;
  while ((n = ::read(fd, buf.get(), read_bytes)) > 0) EVP_DigestUpdate(ctx, buf.get(), static_cast<std::size_t>(n));
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  // The loop ends with n at 0 at end of file or -1 on a read error, so a partly read file is
  // reported as a failure.
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the argument count check below, which would reject this mode's single
  // argument.
  if (argc == 2 && std::strcmp(argv[1], "read-bytes") == 0) {
    std::printf("%zu\n", sw::kHashBufferBytes);  // the read size the library hashes with
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: models_bench sha256 FILE | sha256-read FILE BYTES [sequential|none] | download URL DIR SIZE SHA256\n";
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (std::strcmp(argv[1], "sha256") == 0) {
    auto d = sw::sha256_file(argv[2]);
    if (!d) return std::cerr << d.error() << "\n", 1;
    std::cerr << *d << "\n";
  } else if (std::strcmp(argv[1], "sha256-read") == 0 && argc >= 4) {
    // Only the exact word "none" gives -1; a missing or different fourth argument means
    // sequential.
    const int advice = argc > 4 && std::strcmp(argv[4], "none") == 0 ? -1 : POSIX_FADV_SEQUENTIAL;
    if (!sha256_with(argv[2], std::stoull(argv[3]), advice)) return 1;
  } else if (std::strcmp(argv[1], "download") == 0 && argc == 6) {
    sw::Runtime runtime(2, 2);
    auto app = std::make_shared<BenchApp>(argv[3]);
    sw::ModelFileSpec spec;
    spec.id = spec.displayName = "bench";
    spec.filename = "bench.gguf";
    spec.downloadUrl = argv[2];
    spec.expectedSizeBytes = std::stoull(argv[4]);
    spec.expectedSha256 = argv[5];
    auto client = std::make_shared<const sw::HttpClient>(*sw::build_download_client());
    // use_future turns the coroutine's result into a future; the measured time therefore also
    // includes building the runtime and the client.
    auto fut = asio::co_spawn(runtime.executor(),
                              sw::download_file(app, client, argv[3], spec, sw::make_flag(), sw::emit_model_download_progress()),
                              asio::use_future);
    auto r = fut.get();
    if (!r) return std::cerr << r.error() << "\n", 1;
  } else {
    return 2;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
