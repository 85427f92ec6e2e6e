/*
 * Sends one GET or POST to the appliance and sorts the outcome into an Exchange kind. While the
 * answer streams in, one callback records the status and may refuse the body, and the other
 * collects body bytes up to a limit. The flags they set are then judged in a fixed order: size,
 * transport, status, read error.
 */
#include "spark/exchange.h"

#include "spark/protocol.h"
#include "util/json.h"
#include "util/utf8.h"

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
      // Counts the bytes that really arrive, since the length header may be absent or wrong.
      if (ex.body.size() + n > kMaxJsonBody) {
        too_large = true;
        return false;
      }
      ex.body.append(data, n);
      return true;
    }
    // The body is still below the cap here, because reaching it stops the reading. With 384 bytes
    // of room, a 1000-byte chunk adds its first 384 and ends the transfer.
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
  // Transport means that no head arrived at all; once a status is known, the later branches
  // decide.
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
  // The head was 2xx, so this error broke off the body; ex.body keeps what had arrived.
  if (!r) {
    ex.kind = Exchange::Kind::ReadError;
    ex.error = r.error().message;
    return ex;
  }
  return ex;
}

std::optional<std::string> appliance_error_text(const std::string& body) {
  auto j = Json::parse(decode_utf8_lossy(body), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace sw::spark
