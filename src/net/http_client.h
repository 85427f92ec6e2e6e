// The one HTTP client layer of the application, over libcurl with OpenSSL. Every request asks the
// caller's guard before each connection, streams its body to a callback, can be cancelled promptly
// (multi interface, flag polled every 50 ms), follows redirects in our own code so each hop is judged
// by the caller's policy, and refuses to connect to a private, loopback, link-local or shared address
// whatever a name resolves to.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace sw {

// Decides one redirect: the URLs visited so far and the next one; a refusal sentence or nothing.
using RedirectPolicy = std::function<std::optional<std::string>(const std::vector<std::string>& visited,
                                                                const std::string& next)>;
// Asked before every connection with the host about to be reached; a refusal sentence or nothing.
using ConnectionGuard = std::function<std::optional<std::string>(std::string_view host)>;

struct HttpOptions {
  std::string user_agent;
  long connect_timeout_ms = 30000;
  // Stall check: the transfer fails once fewer than `min_bytes_per_sec` arrive per second for this
  // long (0: no check). A floor above one byte a second, so a server dripping a few bytes cannot
  // hold the request open.
  long idle_timeout_ms = 60000;
  long min_bytes_per_sec = 1024;
  long total_timeout_ms = 0;  // 0: no overall limit
  bool follow_redirects = false;
  // Asks `guard` again while the answer flows (every poll): a refusal, such as Air-Gap Mode switched
  // on meanwhile, ends the transfer.
  bool guard_during_transfer = false;
  // False: no proxy at all, whatever http_proxy, https_proxy or all_proxy say.
  bool use_environment_proxy = true;
  // The paired appliance lives on the user's own network: its client may connect to private,
  // loopback and link-local addresses (its address was checked when it was entered).
  bool allow_private_addresses = false;
  RedirectPolicy redirect_policy;
  ConnectionGuard guard;
};

// Sets the product's user agent ("Stillwend/" and the version).
HttpOptions& with_app_user_agent(HttpOptions& options);

struct HttpResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;               // only when announced exactly
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  // Truncated: the connection ended before the announced Content-Length (or a chunked body was cut).
  enum class Kind { Cancelled, Refused, Transport, Stopped, Truncated } kind = Kind::Transport;
  std::string message;
  bool head_received = false;  // the failure came while the body was flowing
};

// Body chunk sink: false stops the transfer (the error is then Stopped).
using HeadSink = std::function<bool(const HttpResponseHead&)>;
using ChunkSink = std::function<bool(const char* data, std::size_t size)>;

class HttpClient {
 public:
  static Result<HttpClient> build(HttpOptions options);

  // Performs one GET with extra headers, following redirects when allowed. The final response's head
  // goes to `on_head` before any body byte; the body goes to `on_chunk`.
  std::expected<void, HttpError> get(const std::string& url, const std::vector<std::string>& headers,
                                     const std::atomic<bool>* cancel, const HeadSink& on_head, const ChunkSink& on_chunk) const;
  // Performs one POST of `body` (never redirected: a 3xx answer reaches the caller as it is).
  std::expected<void, HttpError> post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                                      const std::atomic<bool>* cancel, const HeadSink& on_head, const ChunkSink& on_chunk) const;

  const HttpOptions& options() const { return options_; }
  HttpOptions& mutable_options() { return options_; }

 private:
  explicit HttpClient(HttpOptions o) : options_(std::move(o)) {}
  std::expected<void, HttpError> perform(const std::string& url, const std::vector<std::string>& headers, const std::string* body,
                                         const std::atomic<bool>* cancel, const HeadSink& on_head, const ChunkSink& on_chunk) const;
  HttpOptions options_;
};

// The host of a URL (lower-cased, without brackets), or nothing when it has none or does not parse.
std::optional<std::string> url_host(const std::string& url);
std::optional<std::string> url_scheme(const std::string& url);
// The next URL of a redirect: `location` resolved against `base`.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location);

// Address rules shared by the redirect policy and the connected-address check.
bool is_forbidden_ipv4(std::uint32_t addr_host_order);
bool is_forbidden_ipv6(const std::uint8_t (&addr)[16]);
// A host text: an IPv4 or IPv6 literal judged by the rules above, or a name (trailing dots removed,
// lower-cased) refused when "localhost" or ending with ".local" or ".internal"; an empty host is refused.
bool is_forbidden_host(std::string_view host);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

}  // namespace sw
