// Writes every document fixture, the hostile ones included, as files named with their extension, for
// the hostile-document sequence through the real window (scripts/hostile-documents.sh) and the
// reader benchmark (bench/docs/run.sh): write_hostile_documents <directory> [--no-large]; --no-large
// leaves out the text file of exactly 25 MiB.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "rag/doc_fixtures.h"

using namespace sw::test;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--no-large")) {
    std::cerr << "usage: write_hostile_documents <directory> [--no-large]\n";
    return 2;
  }
  const bool large = argc == 2;
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // The fuzz seeds: small documents, good and refused.
  for (const auto& [name, bytes] : seed_documents()) put(name + (name.starts_with("pdf") ? ".pdf" : ".docx"), bytes);
  // Readable ones that exercise the reader.
  std::vector<std::string> many;
  for (int i = 1; i <= 600; ++i) many.push_back("Page text number " + std::to_string(i));
  put("pdf-600-pages.pdf", make_pdf({.pages = many, .compress_pages = true}));
  put("pdf-form-drawn-3-times.pdf", make_form_reuse_pdf(3, 5));
  put("pdf-dense-two-columns.pdf", make_dense_page_pdf(DensePage::TwoColumns));
  put("pdf-dense-glyph-by-glyph.pdf", make_dense_page_pdf(DensePage::GlyphByGlyph));
  put("pdf-dense-kerned-array.pdf", make_dense_page_pdf(DensePage::KernedArray));
  put("pdf-small-object-stream.pdf", make_object_stream_pdf({1000}));
  // Text at the size limit and one byte over it; a name with a tab, an escape and a direction override
  // (a line break cannot be given to a picker through WebDriver, which splits its paths at line breaks).
  std::string line = "Plain text line of a large file, with a non-ASCII word: s\xC3\xBC\xC3\x9F.\n";
  std::string big;
  while (big.size() + line.size() <= 26'214'400) big += line;
  big.resize(26'214'400, '.');
  if (large) put("text-25MiB.txt", Bytes(big.begin(), big.end()));
  big += '.';
  put("text-25MiB-and-1-byte.txt", Bytes(big.begin(), big.end()));
  const std::string odd = "odd name\twith a tab, an escape \x1b and a \xE2\x80\xAE direction override.txt";
  put(odd, Bytes(odd.begin(), odd.end()));
  // Bombs (a 400 MB inline image is no bomb for text: it is read without decoding the image).
  put("bomb-xref-stream-400MiB.pdf", make_xref_bomb_pdf(400u << 20));
  put("bomb-object-stream-400MiB.pdf", make_object_stream_pdf({400u << 20}));
  put("bomb-object-streams-72MB-in-all.pdf", make_object_stream_pdf(std::vector<std::size_t>(6, 12'000'000)));
  put("bomb-stream-13MB.pdf", make_pdf({.pages = {"Body"}, .streams = {{"/FlateDecode", zlib_of_repeated(12'582'913, 'x')}}}));
  put("bomb-form-drawn-20000-times.pdf", make_form_reuse_pdf(20'000, 20'000));
  put("bomb-500-pages-one-10MB-content.pdf", make_shared_content_pdf(500, 10'000'000));
  put("bomb-40000-words-on-one-spot.pdf", make_stacked_text_pdf(40'000));
  put("bomb-40000-words-on-one-line.pdf", make_stacked_text_pdf(40'000, Stacking::Line));
  put("bomb-40-pages-of-6000-stacked-words.pdf", make_stacked_pages_pdf(40, 6'000));
  put("bomb-57000-glyphs-each-over-the-last.pdf", make_stacked_text_pdf(57'000, Stacking::Steps));
  put("pdf-wide-width-ranges-900.pdf", make_wide_width_ranges_pdf(900));
  put("pdf-wide-width-ranges-8400.pdf", make_wide_width_ranges_pdf(8'400));
  put("pdf-direct-font-2000-selections.pdf", make_direct_font_pdf(2'000));
  put("bomb-10-forms-drawing-each-other.pdf", make_forms_drawing_each_other_pdf(10));
  put("bomb-11-forms-drawing-each-other.pdf", make_forms_drawing_each_other_pdf(11));
  put("bomb-xref-stream-after-unclosed-dictionary.pdf", make_xref_bomb_after_unclosed_dict_pdf(400u << 20));
  put("pdf-inline-image-400MB.pdf", make_inline_image_pdf(400'000'000));
  put("bomb-page-tree-25000-levels.pdf", make_deep_page_tree_pdf(25'000));
  put("bomb-one-page-named-400000-times.pdf", make_repeated_page_pdf(400'000));
  put("pdf-one-page-named-3-times.pdf", make_repeated_page_pdf(3));
  put("pdf-jbig2-content-60000-square-page.pdf", make_image_filtered_pdf(ImageFiltered::Jbig2Content));
  put("pdf-jbig2-glyph-60000-square-page.pdf", make_image_filtered_pdf(ImageFiltered::Jbig2Glyph));
  put("pdf-ccitt-tounicode-48MB.pdf", make_image_filtered_pdf(ImageFiltered::CcittToUnicode));
  put("pdf-dct-form.pdf", make_image_filtered_pdf(ImageFiltered::DctForm));
  put("pdf-jpx-font-file.pdf", make_image_filtered_pdf(ImageFiltered::JpxFontFile));
  put("pdf-40-slow-ccitt-pages.pdf", make_slow_ccitt_pages_pdf(40));
  put("pdf-80-slow-ccitt-pages.pdf", make_slow_ccitt_pages_pdf(80));
  put("script-chinese-ucs2.pdf", make_script_pdf(Script::ChineseUcs2, true));
  put("script-japanese-ucs2.pdf", make_script_pdf(Script::JapaneseUcs2, false));
  put("script-korean-ucs2.pdf", make_script_pdf(Script::KoreanUcs2, false));
  put("script-japanese-identity.pdf", make_script_pdf(Script::JapaneseIdentity, false));
  put("script-thai.pdf", make_script_pdf(Script::Thai, true));
  put("bomb-docx-xml-21MB.docx", make_docx(std::string(20'971'521, ' ')));
  put("locked-with-password.pdf", make_pdf({.pages = {"Secret"}, .encrypt = true, .user_password = "hunter2"}));
  put("junk.pdf", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'd', 'f'});
  return 0;
}
