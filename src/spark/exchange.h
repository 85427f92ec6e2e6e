// One bounded request to the appliance: its own time limit, no redirects, a success body of at most
// 256 KiB, and (when asked) the first 16 KiB of a failure body.
#pragma once
#include <optional>
#include <string>

#include "net/http_client.h"

namespace sw::spark {

struct Exchange {
  enum class Kind { Ok, Transport, Status, TooLarge, ReadError } kind = Kind::Ok;
  long status = 0;
  std::string body;   // the success body, or the failure body as read
  std::string error;  // the HTTP client's description for Transport and ReadError
};

Exchange appliance_exchange(const HttpClient& client, const std::string& url, const std::string* post_body,
                            long total_timeout_ms, bool read_failure_body);

// The failure text of a non-2xx answer by the pairing rules: the body's string `error` when the body is
// a JSON object holding one, else nothing.
std::optional<std::string> appliance_error_text(const std::string& body);

}  // namespace sw::spark
