// Writes the document fixtures of the tests as seed files for the PDF and DOCX fuzz targets:
// write_fuzz_seeds <directory>.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "rag/doc_fixtures.h"

using namespace sw::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_fuzz_seeds <directory>\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string small = zlib_compress(std::string(4096, 'x'));
  put("pdf-pages", make_pdf({.pages = {"First page", "", "Third page"}, .compress_pages = true}));
  put("pdf-encrypted", make_pdf({.pages = {"Secret"}, .streams = {{"/FlateDecode", small}}, .encrypt = true}));
  put("pdf-filters", make_pdf({.pages = {"Body"},
                               .streams = {{"[/FlateDecode]", small},
                                           {"/Fl", small},
                                           {"indirect:/FlateDecode", small},
                                           {"/RunLengthDecode", run_length_of(5000, 'r')},
                                           {"/DCTDecode", "jpeg"},
                                           {"/FlateDecode", "\x78\x9c damaged"}}}));
  put("pdf-lzw", make_pdf({.pages = {"Body"}, .streams = {{"[/AHx /LZW]", "junk"}}}));
  put("pdf-chained", make_pdf({.pages = {"Body"}, .streams = {{"[/ASCII85Decode /FlateDecode]", "junk"}}}));
  std::string xml = docx_body({"Fish &amp; chips &#65;&#x+42;"});
  xml.insert(xml.find("</w:body>"), "<w:p><w:r><w:t>a</w:t><w:tab/><w:br /><w:delText>gone</w:delText></w:r></w:p>");
  put("docx-text", make_docx(xml));
  put("docx-missing", make_zip({{"word/other.xml", "<x/>"}}));
  put("docx-latin1", make_docx("<w:t>caf\xE9</w:t>"));
  return 0;
}
