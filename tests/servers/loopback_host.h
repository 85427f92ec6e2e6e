// Starts the loopback HTTPS release host for one test process: a test CA and server certificate made
// with the openssl tool, a minisign key pair made with the minisign tool, and the test-only network
// settings pointing the release host and the mirror at the server.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace sw::test {

class LoopbackHost {
 public:
  LoopbackHost();
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  const std::filesystem::path& root() const { return root_; }         // release host files
  std::filesystem::path mirror_root() const { return root_ / "mirror"; }
  int port() const { return port_; }
  // Requests seen so far, one "host path range" line each.
  std::vector<std::string> requests() const;
  void clear_requests() const;

  // The minisign public key file's text, and signing with the tool.
  std::string public_key_text() const;
  void sign(const std::filesystem::path& file, const std::filesystem::path& sig, bool legacy = false,
            const std::string& trusted_comment = "timestamp:1 file:catalog.json") const;
  // A second, unrelated key pair's secret key (for wrong-key signatures).
  std::filesystem::path other_secret_key() const;
  void sign_with(const std::filesystem::path& seckey, const std::filesystem::path& file, const std::filesystem::path& sig) const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  int port_ = 0;
  int pid_ = -1;
};

// Runs a shell command line built only from test-owned paths; fails the test when it fails.
void run_tool(const std::string& command);
// Writes `size` pseudo-random bytes (seeded) and returns their SHA-256.
std::string write_test_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed = 1);

}  // namespace sw::test
