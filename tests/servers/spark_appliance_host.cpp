/*
 * Runs a Python test appliance as a child process and talks to it over loopback HTTP. The
 * constructor hands over the pairing code through one pipe and learns the port through another;
 * the port must be known before a request can be made. Control changes and request queries then
 * share one fetch helper, and the counting and waiting methods build on the request list.
 */
#include "servers/spark_appliance_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/http_client.h"
#include "support/test_paths.h"

namespace sw::test {

namespace {
// A null `body` selects GET, otherwise the body is posted as JSON. The head sink accepts whatever
// status comes, so only a failed transfer throws.
std::string fetch(int port, const std::string& path, const std::string* body) {
  HttpOptions o;
  o.allow_private_addresses = true;
  o.connect_timeout_ms = 5000;
  o.total_timeout_ms = 10000;
  auto client = HttpClient::build(o);
  std::string out;
  ChunkSink sink = [&](const char* d, std::size_t n) {
    out.append(d, n);
    return true;
  };
  HeadSink head = [](const HttpResponseHead&) { return true; };
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = body ? client->post(url, {"Content-Type: application/json", "Expect:"}, *body, nullptr, head, sink)
                : client->get(url, {}, nullptr, head, sink);
  if (!r) throw std::runtime_error("test appliance control failed: " + r.error().message);
  return out;
}
}  // namespace

SparkApplianceHost::SparkApplianceHost(const std::string& code) {
  const std::string script = source_path("tests/servers/spark_appliance.py").string();
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the appliance never outlives its test
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    ::close(out[0]);
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    ::execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The newline ends the code, and closing the pipe afterwards gives the child an end of file on
  // its standard input.
  std::string line = code + "\n";
  (void)!::write(in[1], line.data(), line.size());
  ::close(in[1]);
  line.clear();
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.starts_with("PORT ")) throw std::runtime_error("test appliance did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

SparkApplianceHost::~SparkApplianceHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void SparkApplianceHost::control(const Json& change) const {
  std::string body = change.dump();
  (void)fetch(port_, "/_control", &body);
}

std::vector<std::string> SparkApplianceHost::requests() const {
  auto j = Json::parse(fetch(port_, "/_requests", nullptr));
  return j.get<std::vector<std::string>>();
}

std::size_t SparkApplianceHost::received(const std::string& line) const {
  auto all = requests();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// Take `before` from received() ahead of the action under test: with 2 seen earlier, this returns
// true once the count reaches 3. A failed fetch throws instead of returning false.
bool SparkApplianceHost::wait_for_request(const std::string& line, std::size_t before) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (received(line) <= before) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sw::test
