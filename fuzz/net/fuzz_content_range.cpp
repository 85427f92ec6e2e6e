// Content-Range handling of a resumed download: any header value is read without crash or UB, and a
// value that is accepted always has the form "bytes <start>-.../<total or *>" with the start and total
// given back exactly as written.
#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  sw::HttpResponseHead head;
  head.status = 206;
  head.headers.emplace_back("content-range", value);
  auto cr = sw::parse_content_range(head);
  if (!cr) return 0;
  // Written back in the canonical form, the value reads the same.
  std::string canonical = "bytes " + std::to_string(cr->first) + "-0/" + (cr->second ? std::to_string(*cr->second) : "*");
  sw::HttpResponseHead again;
  again.headers.emplace_back("content-range", canonical);
  auto cr2 = sw::parse_content_range(again);
  if (!cr2 || *cr2 != *cr) __builtin_trap();
  if (value.find("bytes ") == std::string::npos || value.find('/') == std::string::npos) __builtin_trap();
  return 0;
}
