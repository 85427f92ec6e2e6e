// Attachment text extraction: a file's name and bytes become one normalised plain text with its
// counts, or one user-facing sentence. PDF and DOCX are parsed by the isolated reader process.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rag/isolated_reader.h"
#include "util/json.h"
#include "util/result.h"

namespace sw::rag {

inline constexpr std::size_t kMaxUploadBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kSniffWindow = 4096;
inline constexpr std::uint64_t kMaxTextChars = 600'000;
inline constexpr char kWorkerPanicked[] = "Attachment extraction worker panicked: {}";

struct ExtractedAttachmentText {
  std::string filename;
  std::string mime_kind;
  std::string text;
  std::uint64_t char_count = 0;
  std::uint64_t word_count = 0;
  std::optional<std::uint64_t> page_count;
  bool truncated = false;
};

// Taken by value: a caller done with the record moves it in, and its text is not copied.
Json to_json(ExtractedAttachmentText t);

// `limits` bound the reader process of PDF and DOCX files.
Result<ExtractedAttachmentText> extract_text_from_file(const std::string& filename, std::span<const std::uint8_t> bytes,
                                                       const IsolationLimits& limits = {});

}  // namespace sw::rag
