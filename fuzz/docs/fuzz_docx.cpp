// Any bytes as a DOCX archive and, directly, as document XML: no crash, and the text of valid UTF-8
// XML stays valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rag/docx_text.h"
#include "rag/readers.h"
#include "rag/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto verdict = sw::rag::read_docx(std::span(data, size));
  if (verdict && !sw::valid_utf8(verdict->text)) __builtin_trap();
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (sw::valid_utf8(xml)) {
    auto text = sw::rag::docx_xml_text(xml);
    if (!sw::valid_utf8(text)) __builtin_trap();
  }
  return 0;
}
