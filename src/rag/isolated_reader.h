// Runs the document readers in a separate, limited process: the reader program gets the document's
// bytes on its standard input (never a path or any outside text on its command line), runs under
// memory, CPU-time and file limits, and is killed when it overruns its wall-clock time. A reader that
// crashes, hangs or runs out of memory costs one failed extraction, never the application.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "rag/readers.h"

namespace sw::rag {

enum class DocumentKind { Pdf, Docx };

// Exit status of a reader that ran out of memory.
inline constexpr int kReaderOutOfMemory = 4;

struct IsolationLimits {
  std::uint64_t memory_bytes = 2ull << 30;  // address space of the reader
  unsigned cpu_seconds = 60;
  std::chrono::milliseconds wall_time{90'000};
  std::size_t max_reply_bytes = 128u << 20;
};

// The reader's own verdict: the raw text, or its one-sentence refusal.
using ReaderVerdict = Result<ReaderText>;
// The reader process did not give a verdict (did not start, crashed, overran a limit, answered
// nonsense); `description` says which, for "Attachment extraction worker panicked: {}".
struct ReaderBroke {
  std::string description;
};
using IsolatedOutcome = std::variant<ReaderVerdict, ReaderBroke>;

// The reader program: "stillwend-docreader" beside the running executable unless set otherwise
// (tests point it at the build's copy).
std::filesystem::path document_reader_program();
void set_document_reader_program(std::filesystem::path program);

// Runs `program` (the reader program, or in tests a stand-in) with the limits and the kind's argument.
IsolatedOutcome run_isolated_reader(const std::filesystem::path& program, DocumentKind kind,
                                    std::span<const std::uint8_t> bytes, const IsolationLimits& limits = {});

}  // namespace sw::rag
