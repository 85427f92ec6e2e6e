// Any bytes: the PDF loads or fails with a sentence, and the stream pre-check ends with a verdict.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rag/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto verdict = sw::rag::check_pdf_streams(std::span(data, size));
  if (!verdict && verdict.error().empty()) __builtin_trap();
  return 0;
}
