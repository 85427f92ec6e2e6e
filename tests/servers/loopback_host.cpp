/*
 * Gives one test process a private HTTPS release server. The constructor makes certificates and
 * signing keys in a temporary directory, starts a Python server as a child, reads its port from
 * the child's standard output, and then publishes port, CA and public key through environment
 * variables. The destructor stops the child and removes those variables. The request methods work
 * on the server's log file, and the signing methods use the key files made beside it.
 */
#include "servers/loopback_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "catalog/catalog.h"
#include "support/test_paths.h"
#include "util/hex.h"

namespace sw::test {

namespace {
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

// The assertion returns from this function alone: a failing tool marks the test failed, but the
// caller carries on with its next step.
void run_tool(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Hashes the same blocks it writes, so the digest needs no second read of the file. With one seed,
// a shorter file is a prefix of a longer one, because the generator's sequence does not depend on
// the size.
std::string write_test_file(const std::filesystem::path& path, std::uint64_t size, unsigned seed) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(8192);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    // A block is 8192 words of 8 bytes, 65536 bytes; a size of 100000 gives one full block and a
    // last one cut to 34464.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= n;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(std::span<const std::uint8_t>(md, len));
}

LoopbackHost::LoopbackHost() {
  const auto& d = dir_.path();
  root_ = d / "root";
  std::filesystem::create_directories(root_ / "mirror");
  // Per-run test CA and server certificate for the release host, the mirror and one more name.
  run_tool("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stillwend-test-ca -keyout " + q(d / "ca.key") +
           " -out " + q(d / "ca.pem"));
  {
    // The inner scope closes this stream, so the extension text is on disk before openssl reads
    // it.
    std::ofstream ext(d / "san.ext");
    ext << "subjectAltName=DNS:" << release_host() << ",DNS:" << mirror_host() << ",DNS:evil.test\n";
  }
  run_tool("openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(release_host()) + " -keyout " + q(d / "srv.key") +
           " -out " + q(d / "srv.csr"));
  run_tool("openssl x509 -req -in " + q(d / "srv.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
           " -CAcreateserial -days 2 -extfile " + q(d / "san.ext") + " -out " + q(d / "srv.pem"));
  // Per-run minisign keys (no password).
  run_tool("minisign -G -W -p " + q(d / "test.pub") + " -s " + q(d / "test.key"));
  run_tool("minisign -G -W -p " + q(d / "other.pub") + " -s " + q(d / "other.key"));

  const std::filesystem::path script = source_path("tests/servers/release_host.py");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server never outlives its test
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string root = root_.string(), cert = (d / "srv.pem").string(), key = (d / "srv.key").string(),
                log = (d / "requests.log").string();
    ::execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
             "--log", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  // If exec fails, the child exits with 127 and the pipe ends before a newline, which leaves a
  // line without the prefix. The parent must have closed its own write end by then, or the read
  // would go on waiting.
  if (!line.starts_with("PORT ")) throw std::runtime_error("release host did not start: " + line);
  port_ = std::stoi(line.substr(5));
  std::ofstream(d / "requests.log").flush();
  std::string p = std::to_string(port_);
  ::setenv("STILLWEND_TEST_CONNECT_TO", (std::string(release_host()) + "=" + p + "," + std::string(mirror_host()) + "=" + p).c_str(), 1);
  ::setenv("STILLWEND_TEST_RESOLVE", "evil.test=127.0.0.1", 1);
  ::setenv("STILLWEND_TEST_CA_FILE", (d / "ca.pem").c_str(), 1);
  ::setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", public_key_text().c_str(), 1);
}

LoopbackHost::~LoopbackHost() {
  // Passing -1 to kill would signal every process this user may signal, hence the guard. Waiting
  // reaps the child before dir_ is destroyed, as members go after this body.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The variables are process-wide and are removed, not restored, so two hosts alive at once would
  // share them.
  for (const char* v : {"STILLWEND_TEST_CONNECT_TO", "STILLWEND_TEST_RESOLVE", "STILLWEND_TEST_CA_FILE", "STILLWEND_TEST_CATALOG_PUBLIC_KEY"})
    ::unsetenv(v);
}

std::vector<std::string> LoopbackHost::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() / "requests.log");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

void LoopbackHost::clear_requests() const { std::ofstream(dir_.path() / "requests.log", std::ios::trunc).flush(); }

std::string LoopbackHost::public_key_text() const {
  std::ifstream in(dir_.path() / "test.pub");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `trusted` sits between single quotes in a shell command, so it must not contain one itself.
void LoopbackHost::sign(const std::filesystem::path& file, const std::filesystem::path& sig, bool legacy,
                        const std::string& trusted) const {
  run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(dir_.path() / "test.key") + " -m " + q(file) + " -x " +
           q(sig) + " -t '" + trusted + "'");
}

std::filesystem::path LoopbackHost::other_secret_key() const { return dir_.path() / "other.key"; }

void LoopbackHost::sign_with(const std::filesystem::path& seckey, const std::filesystem::path& file,
                             const std::filesystem::path& sig) const {
  run_tool("minisign -S -s " + q(seckey) + " -m " + q(file) + " -x " + q(sig));
}

}  // namespace sw::test
