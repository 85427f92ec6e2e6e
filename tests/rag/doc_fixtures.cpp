#include "rag/doc_fixtures.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zip.h>
#include <zlib.h>

#include <stdexcept>

namespace sw::test {

std::string zlib_compress(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                9) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(len);
  return out;
}

Bytes make_xref_bomb_pdf(std::size_t inflated) {
  std::string data;
  z_stream z{};
  deflateInit(&z, 9);
  std::string zeros(1 << 20, '\0');
  std::string out(1 << 16, '\0');
  std::size_t left = inflated;
  int flush = Z_NO_FLUSH;
  do {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      std::size_t n = std::min(left, zeros.size());
      left -= n;
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(n);
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, flush);
    data.append(out.data(), out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  std::string head = "%PDF-1.5\n";
  std::string pdf = head + "1 0 obj\n<< /Type /XRef /Size 3 /W [1 4 2] /Root 2 0 R /Filter /FlateDecode /Length " +
                    std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
                    std::to_string(head.size()) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

std::string run_length_of(std::size_t n, char byte) {
  std::string out;
  while (n > 0) {
    std::size_t run = std::min<std::size_t>(n, 128);
    if (run >= 2) {
      out += static_cast<char>(257 - run);
      out += byte;
    } else {
      out += '\0';
      out += byte;
    }
    n -= run;
  }
  out += static_cast<char>(128);
  return out;
}

namespace {
std::string escape_pdf_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

Bytes make_pdf(const PdfRecipe& recipe) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font);
  auto resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  QPDFPageDocumentHelper pages(pdf);
  for (const auto& text : recipe.pages) {
    std::string content = text.empty() ? std::string("0 0 m 10 10 l S\n")
                                       : "BT /F1 12 Tf 72 720 Td (" + escape_pdf_text(text) + ") Tj ET\n";
    auto stream = pdf.newStream();
    if (recipe.compress_pages)
      stream.replaceStreamData(zlib_compress(content), QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
    else
      stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", stream);
    page.replaceKey("/Resources", resources);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  auto extras = QPDFObjectHandle::newArray();
  for (const auto& s : recipe.streams) {
    QPDFObjectHandle filter;
    if (s.filter.rfind("indirect:", 0) == 0)
      filter = pdf.makeIndirectObject(QPDFObjectHandle::parse(s.filter.substr(9)));
    else
      filter = QPDFObjectHandle::parse(s.filter);
    auto stream = pdf.newStream();
    stream.replaceStreamData(s.raw, filter, QPDFObjectHandle::newNull());
    extras.appendItem(stream);
  }
  pdf.getRoot().replaceKey("/Extras", extras);
  if (recipe.claimed_count >= 0)
    pdf.getRoot().getKey("/Pages").replaceKey("/Count", QPDFObjectHandle::newInteger(recipe.claimed_count));
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.setStreamDataMode(qpdf_s_preserve);
  if (recipe.encrypt) w.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

Bytes make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip open failed");
  zip_source_keep(out);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add failed");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close failed");
  zip_stat_t st;
  zip_source_stat(out, &st);
  Bytes bytes(st.size);
  zip_source_open(out);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

std::string docx_body(const std::vector<std::string>& paragraphs) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

Bytes make_docx(const std::string& document_xml) {
  return make_zip({{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"}, {"word/document.xml", document_xml}});
}

}  // namespace sw::test
