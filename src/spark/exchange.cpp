#include "spark/exchange.h"

#include "spark/protocol.h"
#include "util/json.h"

namespace sw::spark {

Exchange appliance_exchange(const HttpClient& base, const std::string& url, const std::string* post_body,
                            long total_timeout_ms, bool read_failure_body) {
  HttpClient client = base;
  client.mutable_options().total_timeout_ms = total_timeout_ms;
  client.mutable_options().follow_redirects = false;
  Exchange ex;
  bool success = false, too_large = false, failure_full = false;
  HeadSink on_head = [&](const HttpResponseHead& head) {
    ex.status = head.status;
    success = head.status >= 200 && head.status <= 299;
    if (success && head.content_length && *head.content_length > kMaxJsonBody) {
      too_large = true;
      return false;
    }
    return success || read_failure_body;
  };
  ChunkSink on_chunk = [&](const char* data, std::size_t n) {
    if (success) {
      if (ex.body.size() + n > kMaxJsonBody) {
        too_large = true;
        return false;
      }
      ex.body.append(data, n);
      return true;
    }
    std::size_t room = kMaxErrorBody - ex.body.size();
    ex.body.append(data, std::min(room, n));
    if (ex.body.size() >= kMaxErrorBody) {
      failure_full = true;
      return false;
    }
    return true;
  };
  std::vector<std::string> headers = {"Accept: application/json", "Expect:"};
  if (post_body) headers.push_back("Content-Type: application/json");
  auto r = post_body ? client.post(url, headers, *post_body, nullptr, on_head, on_chunk)
                     : client.get(url, headers, nullptr, on_head, on_chunk);
  if (too_large) {
    ex.kind = Exchange::Kind::TooLarge;
    return ex;
  }
  if (!r && !r.error().head_received && ex.status == 0) {
    ex.kind = Exchange::Kind::Transport;
    ex.error = r.error().message;
    return ex;
  }
  if (!success) {
    (void)failure_full;  // a failure body ends where the reading stopped, whatever the cause
    ex.kind = Exchange::Kind::Status;
    return ex;
  }
  if (!r) {
    ex.kind = Exchange::Kind::ReadError;
    ex.error = r.error().message;
    return ex;
  }
  return ex;
}

std::optional<std::string> appliance_error_text(const std::string& body) {
  auto j = Json::parse(lossy_utf8(body), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    char32_t c = 0;
    if (ok) {
      c = n == 1 ? b : b & (0x7F >> n);
      for (std::size_t k = 1; k < n && ok; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (t & 0x3F);
      }
      static const char32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (c < mins[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    }
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace sw::spark
