/*
 * Performs HTTP GET and POST through libcurl and streams the answer to the caller's head and chunk
 * sinks. Redirects are followed here, one libcurl transfer per hop, so that the guard, the
 * redirect policy and the socket address check apply to each new target. The callbacks run inside
 * the transfer loop and record in a shared Hop why they ended a transfer; perform() reads those
 * flags before libcurl's own result code. An HTTP error status is not a failure: it reaches the
 * caller through the head sink.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "util/version.h"
#include "net/test_hooks.h"
#include "util/trim.h"

namespace sw {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale, which suits header names, schemes and host
  // names.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  const HttpOptions* options = nullptr;
  const HeadSink* on_head = nullptr;
  const ChunkSink* on_chunk = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::string host;
  // Set before the transfer starts, and only for a host that the network test hooks redirect to
  // this machine.
  bool loopback_allowed = false;
  bool posting = false;
  HttpResponseHead head;
  // True once a complete, non-1xx header block has been read. Errors carry it so that the caller
  // can tell a failure before the response from one during the body.
  bool head_done = false;
  bool follow = false;  // this response is a redirect we follow: its body is dropped
  std::optional<std::string> location;
  // A sink returned false. Kept apart from cancelled because both make a callback return 0, which
  // libcurl reports as the same write error.
  bool stopped = false;
  bool cancelled = false;
  std::uint64_t body_bytes = 0;  // of the final response
  std::optional<std::string> refused_address;
  CURL* easy = nullptr;
};

bool forbidden_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return is_forbidden_ipv4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::uint8_t b[16];
    std::memcpy(b, in6->sin6_addr.s6_addr, 16);
    return is_forbidden_ipv6(b);
  }
  // An address family that cannot be judged counts as forbidden.
  return true;
}

bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  return false;
}

curl_socket_t open_socket(void* clientp, curlsocktype, struct curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(clientp);
  const sockaddr* sa = &address->addr;
  // This sees the address libcurl is about to connect to, after name resolution, so a
  // harmless-looking name that resolves to a private address is caught here, which a check of the
  // name alone cannot do.
  if (!hop->options->allow_private_addresses && forbidden_sockaddr(sa) && !(hop->loopback_allowed && is_loopback(sa))) {
    hop->refused_address = "Refused connection to a private or loopback address for " + hop->host + ".";
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block. Clearing the head drops the fields of an earlier 1xx block,
    // so they cannot mix with those of the final response.
    hop->head = {};
    return len;
  }
  std::string t(trim_ascii_space(line));
  if (!t.empty()) {
    auto colon = t.find(':');
    if (colon != std::string::npos)
      hop->head.headers.emplace_back(lower(trim_ascii_space(std::string_view(t).substr(0, colon))),
                                     std::string(trim_ascii_space(std::string_view(t).substr(colon + 1))));
    return len;
  }
  // End of a header block.
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer such as 100 is skipped; the final header block is still to come.
  if (status >= 100 && status < 200) return len;
  hop->head.status = status;
  if (auto cl = hop->head.header("content-length")) {
    std::uint64_t v = 0;
    // At most 19 digits are accepted, since 9999999999999999999 still fits in 64 bits and 20
    // digits might not. Any other value leaves content_length unset, which also turns off the
    // length comparison in perform().
    bool ok = !cl->empty() && cl->size() <= 19 && std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      for (char c : *cl) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      hop->head.content_length = v;
    }
  }
  hop->head_done = true;
  // A redirect answering a POST is not followed, so the body is never sent to another address; the
  // caller gets the 3xx as the final response. The same happens to a redirect without a Location
  // header.
  if (hop->options->follow_redirects && !hop->posting && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
    hop->location = hop->head.header("location");
    if (hop->location) {
      hop->follow = true;
      return 0;  // stop here: the next hop is judged before anything else happens
    }
  }
  // The sink sees the head before any body byte and can end the transfer by returning false.
  if (hop->on_head && !(*hop->on_head)(hop->head)) {
    hop->stopped = true;
    return 0;
  }
  return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  std::size_t len = size * n;
  // Checked for each chunk as well as in the transfer loop, because one curl_multi_perform call
  // can deliver many chunks.
  if (hop->cancel && hop->cancel->load(std::memory_order_relaxed)) {
    hop->cancelled = true;
    return 0;
  }
  if (hop->on_chunk && !(*hop->on_chunk)(data, len)) {
    hop->stopped = true;
    return 0;
  }
  // Counts only chunks the sink accepted; perform() compares the sum with the announced length.
  hop->body_bytes += len;
  return len;
}

}  // namespace

HttpOptions& with_app_user_agent(HttpOptions& o) {
  o.user_agent = kAppUserAgent;
  return o;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  // Stored names are already lower case, so lowering the wanted name makes the match
  // case-insensitive. With a repeated header the first one wins.
  auto want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

Result<HttpClient> HttpClient::build(HttpOptions options) {
  global_init();
  // A trial handle, freed on return, so that a libcurl that cannot work fails here and not at the
  // first request. Each hop later makes its own.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), curl_easy_cleanup);
  if (!probe) return fail("libcurl could not create a handle");
  return HttpClient(std::move(options));
}

std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Schemes libcurl does not support still parse, so a caller can inspect and refuse them instead
  // of seeing only an invalid URL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<std::string> url_host(const std::string& url) {
  auto h = url_part(url, CURLUPART_HOST);
  if (!h || h->empty()) return std::nullopt;
  std::string s = lower(*h);
  // An IPv6 literal loses its brackets, "[::1]" becoming "::1", the form inet_pton accepts in
  // is_forbidden_host.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

std::optional<std::string> url_scheme(const std::string& url) {
  auto s = url_part(url, CURLUPART_SCHEME);
  if (!s) return std::nullopt;
  return lower(*s);
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against that base: path /a/b with
  // location "c" gives /a/c, while an absolute location replaces the base. A foreign scheme passes
  // here, but the transfer itself allows only http and https.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

bool is_forbidden_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0xA9FE0000, 16) || in(0x64400000, 10);
}

bool is_forbidden_ipv6(const std::uint8_t (&b)[16]) {
  static const std::uint8_t zero[16] = {};
  // The unspecified address :: and the loopback ::1.
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) {
    std::uint32_t v4 = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15];
    return is_forbidden_ipv4(v4);
  }
  return false;
}

bool is_forbidden_host(std::string_view host) {
  if (host.empty()) return true;
  std::string h(host);
  in_addr v4{};
  // Literal addresses are judged by range. Names are matched by text alone with no lookup; what
  // they resolve to is checked in open_socket.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return is_forbidden_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    std::uint8_t b[16];
    std::memcpy(b, v6.s6_addr, 16);
    return is_forbidden_ipv6(b);
  }
  while (!h.empty() && h.back() == '.') h.pop_back();
  // Trailing dots are gone by now, so "LOCALHOST." compares as "localhost", and a host made only
  // of dots is empty and refused.
  h = lower(h);
  if (h.empty()) return true;
  return h == "localhost" || h.ends_with(".local") || h.ends_with(".internal");
}

std::string status_text(long s) {
  static const std::pair<long, const char*> phrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, text] : phrases)
    if (code == s) return std::to_string(s) + " " + text;
  return std::to_string(s) + " <unknown status code>";
}

std::expected<void, HttpError> HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                               const std::atomic<bool>* cancel, const HeadSink& on_head,
                                               const ChunkSink& on_chunk) const {
  // The null body is what marks a GET. post() passes a pointer even for an empty string, so an
  // empty POST stays a POST.
  return perform(url, headers, nullptr, cancel, on_head, on_chunk);
}

std::expected<void, HttpError> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                                const std::string& body, const std::atomic<bool>* cancel,
                                                const HeadSink& on_head, const ChunkSink& on_chunk) const {
  return perform(url, headers, &body, cancel, on_head, on_chunk);
}

std::expected<void, HttpError> HttpClient::perform(const std::string& first_url, const std::vector<std::string>& headers,
                                                   const std::string* body, const std::atomic<bool>* cancel,
                                                   const HeadSink& on_head, const ChunkSink& on_chunk) const {
  // Read once, so all hops of this request use the same hook values.
  auto hooks = test_hooks::network();
  std::vector<std::string> visited;
  std::string url = first_url;
  for (;;) {
    // Added before the request, so the redirect policy sees the whole chain, including the URL
    // that sent the redirect.
    visited.push_back(url);
    auto host = url_host(url);
    if (!host) return std::unexpected(HttpError{HttpError::Kind::Transport, "URL has no host: " + url});
    // Runs again for each redirect target, before a handle or connection exists for it.
    if (options_.guard) {
      if (auto refusal = options_.guard(*host)) return std::unexpected(HttpError{HttpError::Kind::Refused, *refusal});
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "cancelled"});

    // Fresh for each hop, so no flag or header survives a redirect. It is declared before the
    // handle and so outlives it, as the callbacks hold its address.
    Hop hop;
    hop.options = &options_;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.cancel = cancel;
    hop.host = *host;
    hop.posting = body != nullptr;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(HttpError{HttpError::Kind::Transport, "libcurl could not create a handle"});
    hop.easy = easy.get();
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    // libcurl must not follow redirects itself, or later hops would bypass the guard and the
    // redirect policy.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    if (options_.total_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    if (options_.idle_timeout_ms > 0) {
      long window_ms = hooks.stall_window_ms.value_or(options_.idle_timeout_ms);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options_.min_bytes_per_sec));
      // libcurl counts whole seconds and takes 0 as "no limit", hence the minimum of 1: 2500 ms
      // becomes 2 seconds and 500 ms becomes 1. The transfer fails when it stays below the byte
      // rate for that long.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, window_ms / 1000));
    }
    // An empty proxy name turns off libcurl's reading of the proxy variables.
    if (!options_.use_environment_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // No compression is requested or decoded, so the bytes counted in on_write are comparable with
    // Content-Length.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // libcurl keeps this pointer without copying, so the body must live until the transfer ends.
      // The explicit size below lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    curl_slist* header_list = nullptr;
    for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());
    // Takes ownership only once the list is complete. It must live through the transfer, because
    // libcurl does not copy the list.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, curl_slist_free_all);
    if (header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);

    curl_slist* connect_to = nullptr;
    curl_slist* resolve = nullptr;
    for (const auto& [h, port] : hooks.connect_to) {
      connect_to = curl_slist_append(connect_to, (h + ":443:127.0.0.1:" + port).c_str());
      // Without this, open_socket would refuse the loopback address that the hook has just routed
      // this host to.
      if (lower(h) == hop.host) hop.loopback_allowed = true;
    }
    for (const auto& [h, addr] : hooks.resolve) resolve = curl_slist_append(resolve, (h + ":443:" + addr).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ct_guard(connect_to, curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rs_guard(resolve, curl_slist_free_all);
    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    if (hooks.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, hooks.ca_file->c_str());

    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    std::optional<std::string> refused_midway;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      // A multi handle that could not be created also ends here, as libcurl answers a null handle
      // with an error code.
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // The transfer's own outcome arrives as a message; curl_multi_perform reports only faults
        // of the multi handle.
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        break;
      }
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        hop.cancelled = true;
        break;
      }
      // Asks the guard again on each round, so a refusal that begins after the request started
      // still ends the transfer.
      if (options_.guard_during_transfer && options_.guard) {
        if ((refused_midway = options_.guard(hop.host))) break;
      }
      // Waits for socket activity but at most 50 ms, so a cancel or a new refusal is noticed even
      // while the server sends nothing.
      curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    // The recorded reasons come before the result code, which would mislead: leaving the loop
    // early keeps it at CURLE_OK, and a callback returning 0 makes it a write error.
    if (hop.cancelled) return std::unexpected(HttpError{HttpError::Kind::Cancelled, "cancelled", hop.head_done});
    if (refused_midway) return std::unexpected(HttpError{HttpError::Kind::Refused, *refused_midway, hop.head_done});
    if (hop.follow) {
      auto next = resolve_url(url, *hop.location);
      // The last value is false although a header block was read, because a followed redirect is
      // never shown to the head sink.
      if (!next) return std::unexpected(HttpError{HttpError::Kind::Refused, "Invalid redirect location.", false});
      if (options_.redirect_policy) {
        if (auto refusal = options_.redirect_policy(visited, *next))
          return std::unexpected(HttpError{HttpError::Kind::Refused, *refusal, false});
      }
      url = *next;
      continue;
    }
    if (hop.stopped) return std::unexpected(HttpError{HttpError::Kind::Stopped, "stopped", hop.head_done});
    if (hop.refused_address) return std::unexpected(HttpError{HttpError::Kind::Refused, *hop.refused_address, false});
    // A body shorter than announced is never a complete answer.
    if (result == CURLE_PARTIAL_FILE && hop.head_done) {
      std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      return std::unexpected(HttpError{HttpError::Kind::Truncated, text, true});
    }
    // Catches a short body that libcurl reported as complete: with 1000 bytes announced and 600
    // received, this gives "the body ended after 600 of 1000 announced bytes". Without a usable
    // Content-Length there is nothing to compare.
    if (result == CURLE_OK && hop.head_done && hop.head.content_length && hop.body_bytes < *hop.head.content_length)
      return std::unexpected(HttpError{HttpError::Kind::Truncated,
                                       "the body ended after " + std::to_string(hop.body_bytes) + " of " +
                                           std::to_string(*hop.head.content_length) + " announced bytes",
                                       true});
    if (result != CURLE_OK) {
      // The error buffer holds the more specific text when libcurl filled it; otherwise the
      // general text for the code is used.
      std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
      return std::unexpected(HttpError{HttpError::Kind::Transport, text, hop.head_done});
    }
    // A transfer can finish without error and still bring no final header block; success therefore
    // also means that the head was read.
    if (!hop.head_done) return std::unexpected(HttpError{HttpError::Kind::Transport, "no response", false});
    return {};
  }
}

}  // namespace sw
