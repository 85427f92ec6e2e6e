// Any bytes as the content stream of a one-page PDF (with a font that lists its widths and a form):
// the content work and text layout count end with a verdict, and a passing document is written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rag/pdf_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  std::string form = "BT /F1 9 Tf 5 5 Td (form) Tj ET";
  std::string pdf = "%PDF-1.4\n";
  std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R /F2 5 0 R >> "
      "/XObject << /Fm 7 0 R >> >> /Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 40 /Widths [278 0 355 556 556 "
      "889 667 191 333] >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
      "/Subtype /CIDFontType2 /DW 1000 /W [1 [500 600] 10 20 250] >>] >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Matrix [0.5 0 0 0.5 10 10] /Length " +
          std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream",
  };
  std::string offsets;
  int number = 1;
  for (const auto& body : objects) {
    std::string at = std::to_string(pdf.size());
    offsets += std::string(10 - at.size(), '0') + at + " 00000 n \n";
    pdf += std::to_string(number++) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::string xref = std::to_string(pdf.size());
  pdf += "xref\n0 8\n0000000000 65535 f \n" + offsets + "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n" + xref +
         "\n%%EOF\n";
  std::size_t pages = 0;
  std::string description, rewritten;
  auto visit = [](sw::rag::pdf::Expanding, const unsigned char*, std::size_t) { return true; };
  auto end = sw::rag::pdf::scan_pdf(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size(), visit, pages,
                                    description, &rewritten);
  // A passed scan leaves the document as it is (nothing rewritten) or a rewrite that is a PDF.
  if (end == sw::rag::pdf::ScanEnd::Done && !rewritten.empty() && rewritten.compare(0, 5, "%PDF-") != 0)
    __builtin_trap();
  return 0;
}
