// Times one SHA-256 of a file, or one verified download, and prints the seconds. Driven by run.sh,
// which times the reference tools on the same inputs in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>

#include "catalog/integrity.h"
#include "downloader/download.h"

namespace {
class BenchApp : public sw::AppHandle {
 public:
  explicit BenchApp(std::filesystem::path d) : dir_(std::move(d)) {}
  sw::Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  std::optional<std::filesystem::path> user_dir(sw::UserDir) const override { return dir_; }
  void emit(std::string_view, const sw::Json&) override {}
  void show_save_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(std::nullopt); }
  void show_open_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(std::nullopt); }
  bool has_window(std::string_view) const override { return false; }
  sw::Status set_content_protection(std::string_view, bool) override { return {}; }
  sw::Status reveal_in_file_manager(const std::filesystem::path&) override { return {}; }
  void request_exit(int) override {}
  void request_restart() override {}

 private:
  std::filesystem::path dir_;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: models_bench sha256 FILE | download URL DIR SIZE SHA256\n";
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  if (std::strcmp(argv[1], "sha256") == 0) {
    auto d = sw::sha256_file(argv[2]);
    if (!d) return std::cerr << d.error() << "\n", 1;
    std::cerr << *d << "\n";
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
