// Document context of a question: the attached documents' texts, whole when they are small, else the
// sections that rank best for the question by a local BM25 ranking, within a fixed budget; framed as
// untrusted data.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sw::rag {

struct DocumentInput {
  std::string filename;
  std::string content;
};

// Absent when no attachment holds more than white space.
std::optional<std::string> build_document_context(const std::string& question, const std::vector<DocumentInput>& attachments);

std::vector<std::string> query_terms(std::string_view text);
std::string html_escape_document(std::string_view text);
std::string neutralise_document_tags(std::string_view text);

// The sections of one document: overlapping windows of at most 900 characters, trimmed, empty ones left out.
std::vector<std::string> cut_sections(std::string_view content);

// The chosen sections (indexes into the section list, in the order of choice) for the sections'
// scores and character counts.
std::vector<std::size_t> choose_sections(const std::vector<double>& scores, const std::vector<std::size_t>& char_counts);

}  // namespace sw::rag
