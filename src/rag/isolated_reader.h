// Runs the document readers in a separate, limited process: the reader program gets the document's
// bytes on its standard input (never a path or any outside text on its command line), runs under
// memory, CPU-time and file limits, and is killed when it overruns its wall-clock time. A reader that
// crashes, hangs or runs out of memory costs one failed extraction, never the application.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "rag/readers.h"
#include "util/sanitized.h"

namespace sw::rag {

enum class DocumentKind { Pdf, Docx };

// Exit status of a reader that ran out of memory, and of one that could not confine itself.
inline constexpr int kReaderOutOfMemory = 4;
inline constexpr int kReaderNotConfined = 5;

// A reader built with AddressSanitizer runs several times slower; its time limits grow alike so the
// sanitizer build still reaches the same verdicts.
#if defined(STILLWEND_SANITIZED)
inline constexpr unsigned kReaderTimeScale = 5;
#else
inline constexpr unsigned kReaderTimeScale = 1;
#endif

struct IsolationLimits {
  std::uint64_t memory_bytes = 2ull << 30;  // address space of the reader
  unsigned cpu_seconds = 60 * kReaderTimeScale;  // the kernel's limit, a backstop behind the budgets below
  std::chrono::milliseconds wall_time{90'000 * kReaderTimeScale};
  std::size_t max_reply_bytes = 128u << 20;
  // CPU budgets watched while the reader runs: loading and checking the document's structure, each
  // page (from the report of the one before), and the whole document.
  std::chrono::milliseconds structure_cpu{10'000 * kReaderTimeScale};
  std::chrono::milliseconds page_cpu{1'000 * kReaderTimeScale};
  std::chrono::milliseconds document_cpu{30'000 * kReaderTimeScale};
  // The whole document's budget grows with its size and with the pages read so far, up to
  // `document_cpu`: a page's cost follows the content it holds, and a small file holds little. So a
  // file of 19 KB whose 40 pages each cost half a second is ended after about 3 s, not 30. The
  // costliest readable pages measured are dense text, about 20 s of reading per MiB of compressed
  // contents and 5-10 ms a page for Debian's TeX manuals.
  std::chrono::milliseconds document_cpu_base{2'000 * kReaderTimeScale};
  std::chrono::milliseconds document_cpu_per_mib{40'000 * kReaderTimeScale};
  std::chrono::milliseconds document_cpu_per_page{20 * kReaderTimeScale};
};

// The whole document's CPU budget for a document of `bytes` bytes of which `pages_read` pages are read.
std::chrono::milliseconds document_cpu_budget(const IsolationLimits& limits, std::size_t bytes,
                                              std::uint64_t pages_read);

// The reader's own verdict: the raw text, or its one-sentence refusal.
using ReaderVerdict = Result<ReaderText>;
// The reader process did not give a verdict (did not start, crashed, overran a limit or a budget,
// answered nonsense); `description` says which in words. `over_budget` is set when the application
// ended it for passing a CPU budget, with the page it was reading (0: the document's structure);
// `over_document_budget` when that budget was the whole document's.
struct ReaderBroke {
  std::string description;
  std::optional<std::uint64_t> over_budget_at_page;
  bool over_document_budget = false;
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
