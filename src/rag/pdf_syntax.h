// Byte-level PDF syntax helpers that run without the PDF library: finding the cross-reference
// streams of a file before the library loads (and so decodes) them, and reading a page content
// stream for the forms it draws and the inline images it holds. C++17, like pdf_objects.cpp.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace sw::rag::pdf {

// A stream's /Filter as written: a name, an array of names, or anything else (not looked at).
struct RawFilter {
  enum Shape { Absent, Name, Array, Other } shape = Absent;
  std::vector<std::string> names;  // decoded names without the slash; one for Name
};

// One cross-reference stream found in the raw bytes: its object number and generation as written
// before "obj", its filter and its raw data.
struct RawXrefStream {
  int number = 0;
  int generation = 0;
  RawFilter filter;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Every "N G obj" whose dictionary has /Type /XRef and is followed by a stream, in file order.
std::vector<RawXrefStream> find_xref_streams(const unsigned char* data, std::size_t size);

// What one content stream does that matters for text: the names it invokes with Do, in order, and
// whether it holds inline images; `without_images` is the content with every inline image (BI to
// EI) cut out, set only when there was one.
struct ContentScan {
  std::vector<std::string> invoked;
  bool has_inline_images = false;
  std::string without_images;
};
ContentScan scan_content(const std::string& content);

// One operand of a content-stream operator: a number, a name (without the slash), a string (its
// bytes, escapes decoded), an array of those, or anything else.
struct Operand {
  enum Kind { Number, Name, String, Array, Other } kind = Other;
  double number = 0;
  std::string text;
  std::vector<Operand> items;
};

// Calls `visit(op, operands)` for every operator of a content stream in order, with the operands
// before it (at most the last 8 kept). Inline images are expected to be cut out already (see
// scan_content); a "BI" is passed on as an operator like any other.
template <class Visit>
void for_each_operator(const std::string& content, Visit&& visit);

// The non-template core of for_each_operator.
struct OperatorSink {
  virtual ~OperatorSink() = default;
  virtual void op(const std::string& name, const std::vector<Operand>& operands) = 0;
};
void parse_operators(const std::string& content, OperatorSink& sink);

template <class Visit>
void for_each_operator(const std::string& content, Visit&& visit) {
  struct Sink : OperatorSink {
    Visit& v;
    explicit Sink(Visit& v) : v(v) {}
    void op(const std::string& name, const std::vector<Operand>& operands) override { v(name, operands); }
  } sink(visit);
  parse_operators(content, sink);
}

}  // namespace sw::rag::pdf
