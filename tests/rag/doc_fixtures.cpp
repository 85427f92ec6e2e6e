/*
 * Builds PDF, DOCX and zip documents in memory and returns their bytes, from plain text pages to
 * small files whose decoding, drawing or parsing costs far more than their size. PDFs come by two
 * routes: some are assembled as qpdf objects and written with stream data left as given, others
 * are concatenated by hand with byte offsets recorded on the way for the cross-reference data. The
 * hand-made ones number objects by position, so the order in which objects are appended must match
 * the references written inside them. DOCX files are XML strings packed by libzip. Small variants
 * of many builders are gathered at the end into one named list.
 */
#include "rag/doc_fixtures.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <stdexcept>

namespace sw::test {

// Compresses in one call at the highest level. The buffer starts at zlib's worst-case size, so the
// output cannot fail to fit, and is then cut to the real length.
std::string zlib_compress(const std::string& data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                9) != Z_OK)
    throw std::runtime_error("compress failed");
  // compress2 has overwritten len with the number of bytes it produced; without the cut the stream
  // would carry trailing zero bytes.
  out.resize(len);
  return out;
}

// Gives the zlib stream of one byte repeated `inflated` times without ever holding the inflated
// data. Input is fed from one reused block of 1 MiB and output drained through 64 KiB. For 2.5 MiB
// the block is fed three times, as 1, 1 and 0.5 MiB, the last together with Z_FINISH.
std::string zlib_of_repeated(std::size_t inflated, char byte) {
  std::string data;
  z_stream z{};
  deflateInit(&z, 9);
  // Holds copies of `byte`, which need not be zero.
  std::string zeros(1 << 20, byte);
  std::string out(1 << 16, '\0');
  std::size_t left = inflated;
  int flush = Z_NO_FLUSH;
  do {
    // New input is given only once the last block is used up, and none after Z_FINISH, since zlib
    // allows no more input from then on. A size of zero sets Z_FINISH at once and yields a valid
    // empty stream.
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
    // avail_out is what deflate left unused, so only the filled part of the buffer is kept.
    data.append(out.data(), out.size() - z.avail_out);
    // Z_STREAM_END comes only after Z_FINISH and once the trailer is out. Until then deflate may
    // need several more rounds just to drain its output.
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  return data;
}

// A PDF whose only object is its cross-reference stream. The dictionary promises 3 entries of 1 +
// 4 + 2 bytes, 21 in all, while the data inflates to `inflated` zero bytes. A parser that follows
// startxref meets this stream before any other object; its offset is 9, the length of the header
// line.
Bytes make_xref_bomb_pdf(std::size_t inflated) {
  std::string data = zlib_of_repeated(inflated, '\0');
  std::string head = "%PDF-1.5\n";
  std::string pdf = head + "1 0 obj\n<< /Type /XRef /Size 3 /W [1 4 2] /Root 2 0 R /Filter /FlateDecode /Length " +
                    std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
                    std::to_string(head.size()) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

// Encodes n copies of a byte for the RunLengthDecode filter. For n = 300 the runs are 128, 128 and
// 44, giving the length bytes 129, 129 and 213, each followed by the byte, then the end mark:
// seven bytes in all.
std::string run_length_of(std::size_t n, char byte) {
  std::string out;
  while (n > 0) {
    std::size_t run = std::min<std::size_t>(n, 128);
    // A length byte of 257 - run means "repeat the next byte run times". A run of 1 would need
    // 256, which no byte holds, so it is written as a literal: length byte 0, then one byte copied
    // as it is. This happens for n = 129, for example.
    if (run >= 2) {
      out += static_cast<char>(257 - run);
      out += byte;
    } else {
      out += '\0';
      out += byte;
    }
    n -= run;
  }
  // 128 marks the end of the data; for n = 0 it is the whole output.
  out += static_cast<char>(128);
  return out;
}

namespace {
// Puts a backslash before parentheses and backslashes, so that a text such as "a(b" stays inside
// the ( ) of a PDF string instead of unbalancing it.
std::string escape_pdf_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

// Builds a document from a recipe through qpdf: one page per text, then loose streams with filters
// of the caller's choice, then the page count and encryption if asked for. The pages share one
// font resource.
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
    // An empty text still gives the page content, a stroked line, so the page has something to
    // draw but no words.
    std::string content = text.empty() ? std::string("0 0 m 10 10 l S\n")
                                       : "BT /F1 12 Tf 72 720 Td (" + escape_pdf_text(text) + ") Tj ET\n";
    auto stream = pdf.newStream();
    // The content is compressed here and labelled with its filter, because the writer below is
    // told to leave stream data alone.
    if (recipe.compress_pages)
      stream.replaceStreamData(zlib_compress(content), QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
    else
      stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", stream);
    page.replaceKey("/Resources", resources);
    // false appends the page at the end, which keeps the recipe's order.
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  // The loose streams hang from an /Extras array in the catalog. No page uses them, but qpdf
  // writes only objects reachable from the trailer, so without this link they would be dropped.
  auto extras = QPDFObjectHandle::newArray();
  for (const auto& s : recipe.streams) {
    QPDFObjectHandle filter;
    // The prefix is nine characters long. What follows it becomes an object of its own, so
    // "indirect:/FlateDecode" leaves the stream's /Filter as a reference instead of a plain name.
    if (s.filter.rfind("indirect:", 0) == 0)
      filter = pdf.makeIndirectObject(QPDFObjectHandle::parse(s.filter.substr(9)));
    else
      filter = QPDFObjectHandle::parse(s.filter);
    auto stream = pdf.newStream();
    // The bytes are taken as already encoded. Nothing checks that they fit the filter, so damaged
    // or mismatched data goes through unchanged.
    stream.replaceStreamData(s.raw, filter, QPDFObjectHandle::newNull());
    extras.appendItem(stream);
  }
  pdf.getRoot().replaceKey("/Extras", extras);
  // A negative count keeps the true one. This must come after the pages are added, since adding a
  // page makes qpdf update /Count itself.
  if (recipe.claimed_count >= 0)
    pdf.getRoot().getKey("/Pages").replaceKey("/Count", QPDFObjectHandle::newInteger(recipe.claimed_count));
  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Without this qpdf would compress plain streams by default, and the filters in the file would
  // no longer be those of the recipe.
  w.setStreamDataMode(qpdf_s_preserve);
  // Revision 6 is AES with a 256-bit key. The owner password is fixed, the user password comes
  // from the recipe, all permissions are granted and the metadata is encrypted too.
  if (recipe.encrypt)
    w.setR6EncryptionParameters(recipe.user_password.c_str(), "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
}

// Writes one object stream per element of `padding`, each holding a single tiny dictionary
// followed by that many spaces, so a small file asks for a large inflation for each packed object.
// With two elements, objects 1 to 5 are the page and its parts, 6 and 7 the object streams, 8 and
// 9 the packed dictionaries and 10 the cross-reference stream.
Bytes make_object_stream_pdf(const std::vector<std::size_t>& padding) {
  // Written by hand: the page objects are plain, one small dictionary sits in each object stream,
  // and an uncompressed cross-reference stream lists them all.
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offsets;
  // Notes where the object starts, then numbers it by how many offsets there are. The order of the
  // calls therefore decides the numbers, and the references in the bodies below rely on it.
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  const std::string content = "BT /F1 12 Tf 72 720 Td (Packed objects) Tj ET\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
         "/Contents 5 0 R >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  // Five objects have been written above, so the first object stream gets number 6.
  const int first_stream = 6;
  const int packed = first_stream + static_cast<int>(padding.size());  // numbers of the packed objects
  for (std::size_t i = 0; i < padding.size(); ++i) {
    std::string inner = "<< /Packed " + std::to_string(i) + " >>";
    // An object stream opens with pairs of object number and offset, the offset counted from
    // /First. With a single object at offset 0 the header is "8 0 " for the first of two streams,
    // and /First is its length, 4.
    std::string header = std::to_string(packed + i) + " 0 ";
    std::string head = header + inner;
    // The stream's data: the header and the object, then the padding (zlib of the whole).
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    std::string chunk(1 << 16, '\0');
    // Spaces after the object are white space to a PDF parser, so the padding changes the inflated
    // size and not the meaning.
    std::string spaces(1 << 20, ' ');
    std::size_t left = padding[i];
    bool header_done = false;
    int flush = Z_NO_FLUSH;
    do {
      if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
        // The header and dictionary go in first and the spaces follow in blocks of up to 1 MiB.
        // Without padding the first feed is also the last and must carry Z_FINISH itself, or the
        // loop would not end cleanly.
        if (!header_done) {
          z.next_in = reinterpret_cast<Bytef*>(head.data());
          z.avail_in = static_cast<uInt>(head.size());
          header_done = true;
          if (left == 0) flush = Z_FINISH;
        } else {
          std::size_t n = std::min(left, spaces.size());
          left -= n;
          z.next_in = reinterpret_cast<Bytef*>(spaces.data());
          z.avail_in = static_cast<uInt>(n);
          if (left == 0) flush = Z_FINISH;
        }
      }
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      int rc = deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
      if (rc == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&z);
    object("<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " /Filter /FlateDecode /Length " +
           std::to_string(out.size()) + " >>\nstream\n" + out + "\nendstream");
  }
  // The cross-reference stream: type, offset or stream number (4 bytes), generation or index (2).
  const int total = packed + static_cast<int>(padding.size()) + 1;  // object 0 to the xref itself
  std::string rows;
  // Appends one entry of 7 bytes, high byte first, to match /W [1 4 2]. The widths here and in the
  // dictionary must change together.
  auto row = [&](int type, std::uint32_t field2, std::uint16_t field3) {
    rows += static_cast<char>(type);
    for (int b = 3; b >= 0; --b) rows += static_cast<char>((field2 >> (8 * b)) & 0xFF);
    rows += static_cast<char>(field3 >> 8);
    rows += static_cast<char>(field3 & 0xFF);
  };
  // Object 0 is the free entry with the highest generation. There is no /Index, so rows must
  // follow in object number order from 0: plain objects and object streams, then packed ones, then
  // the table itself.
  row(0, 0, 0xFFFF);
  for (std::size_t o : offsets) row(1, static_cast<std::uint32_t>(o), 0);
  // Type 2 entries give the number of the containing object stream and the index inside it, which
  // is 0 because each stream holds one object.
  for (std::size_t i = 0; i < padding.size(); ++i) row(2, static_cast<std::uint32_t>(first_stream + i), 0);
  // The table lists itself, so its offset is taken and its row added before the object is written;
  // /Length then counts that row too. With two paddings there are 11 rows, 77 bytes.
  std::size_t xref_at = pdf.size();
  row(1, static_cast<std::uint32_t>(xref_at), 0);
  pdf += std::to_string(total - 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(total) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

namespace {

// A one-font document builder for the reuse fixtures.
struct Builder {
  QPDF pdf;
  // One indirect dictionary that pages and forms refer to. Entries added later, such as another
  // font or the forms, are seen by whatever already points to it, up to the moment of writing.
  QPDFObjectHandle resources;
  Builder() {
    pdf.emptyPDF();
    auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    resources = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    resources.replaceKey("/Font", fonts);
  }
  // Compresses the content itself and marks it as Flate, because write() keeps stream data
  // untouched.
  QPDFObjectHandle flate_stream(const std::string& content) {
    auto stream = pdf.newStream();
    stream.replaceStreamData(zlib_compress(content), QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
    return stream;
  }
  // A form drawing `content` with the page's resources, named /Fm among them.
  void add_form(const std::string& content) {
    auto form = flate_stream(content);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    // The form points to the dictionary that lists the form. This circle can be written because
    // both are indirect objects, so each holds only a reference to the other.
    form.getDict().replaceKey("/Resources", resources);
    auto xobjects = QPDFObjectHandle::newDictionary();
    xobjects.replaceKey("/Fm", form);
    // This replaces the whole /XObject entry, so a document built here has one /Fm and a second
    // call would displace the first.
    resources.replaceKey("/XObject", xobjects);
  }
  // Takes a stream handle, not text, so the same stream may be given to several pages and is then
  // stored once.
  void add_page(QPDFObjectHandle contents) {
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", contents);
    page.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
  }
  // Serialises what has been added so far and copies it out of qpdf's buffer, with stream data
  // preserved as in make_pdf.
  Bytes write() {
    QPDFWriter w(pdf);
    w.setOutputMemory();
    w.setStreamDataMode(qpdf_s_preserve);
    w.write();
    auto buf = w.getBufferSharedPointer();
    return Bytes(buf->getBuffer(), buf->getBuffer() + buf->getSize());
  }
};

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Stores `words` words once, in a form, and draws it `draws` times. The text to extract grows with
// the product: 1,000 draws of 1,000 words are a million words from two short compressed streams.
Bytes make_form_reuse_pdf(std::size_t draws, std::size_t words, bool inherited) {
  Builder b;
  b.add_form("BT /F1 10 Tf 72 700 Td " + repeated("(word ) Tj ", words) + "ET\n");
  b.add_page(b.flate_stream("BT /F1 12 Tf 72 720 Td (Reused form) Tj ET\n" + repeated("/Fm Do\n", draws)));
  // Puts a page tree node between the root and the page and moves the resources onto it, so the
  // page has to inherit them. Both levels keep a /Count of 1, as there is still one page.
  if (inherited) {
    auto root = b.pdf.getRoot().getKey("/Pages");
    auto page = root.getKey("/Kids").getArrayItem(0);
    auto node = b.pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
    node.replaceKey("/Parent", root);
    node.replaceKey("/Kids", QPDFObjectHandle::newArray({page}));
    node.replaceKey("/Resources", b.resources);
    page.replaceKey("/Parent", node);
    page.removeKey("/Resources");
    root.replaceKey("/Kids", QPDFObjectHandle::newArray({node}));
  }
  return b.write();
}

// A composite font whose width array repeats a range over all 65,536 two-byte codes. Each repeat
// costs a dozen bytes in the file but names the full range again, so a reader that expands ranges
// does 65,536 steps per repeat. The ToUnicode map also covers all the codes with one range, each
// mapped to its own value.
Bytes make_wide_width_ranges_pdf(std::size_t repeats) {
  Builder b;
  auto cmap = b.pdf.newStream();
  cmap.replaceStreamData(
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Wide def\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n1 beginbfrange <0000> <FFFF> <0000> endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end\n",
      QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  auto font = b.pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type0 /BaseFont /Wide /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
      "/Subtype /CIDFontType2 /BaseFont /Wide /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 "
      ">> /DW 500 /W [" + repeated("0 65535 500 ", repeats) + "] >>] >>"));
  font.replaceKey("/ToUnicode", cmap);
  // /F2 joins the builder's /F1 in the shared font dictionary.
  b.resources.getKey("/Font").replaceKey("/F2", font);
  b.add_page(b.flate_stream("BT /F2 12 Tf 72 720 Td <0057006900640065002000720061006e006700650073> Tj ET\n"));
  return b.write();
}

// Writes the font as a direct dictionary inside the resources, so it has no object number by which
// a reader could recognise it when it is selected again. The content selects it before each word,
// `selections` times.
Bytes make_direct_font_pdf(std::size_t selections) {
  Builder b;
  std::string widths;
  // 95 widths, one for each code from /FirstChar 32 to /LastChar 126.
  for (int c = 32; c < 127; ++c) widths += "556 ";
  b.resources.replaceKey("/Font", QPDFObjectHandle::parse(
                                      "<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 "
                                      "/LastChar 126 /Widths [" + widths + "] >> >>"));
  std::string content = "BT 72 720 Td ";
  // The size runs through 8 to 12 and starts again, so two selections in a row never ask for the
  // same size.
  for (std::size_t i = 0; i < selections; ++i) content += "/F1 " + std::to_string(8 + i % 5) + " Tf (word ) Tj ";
  b.add_page(b.flate_stream(content + "ET\n"));
  return b.write();
}

// Each form draws its own word and then all the forms, itself included. Followed blindly, the
// drawing never ends, and each level multiplies the work by the number of forms.
Bytes make_forms_drawing_each_other_pdf(std::size_t forms) {
  Builder b;
  std::string draws;
  // Only names are needed here; they are looked up in the shared resources when drawn, so the
  // forms can be created afterwards.
  for (std::size_t i = 0; i < forms; ++i) draws += "/X" + std::to_string(i) + " Do ";
  auto xobjects = QPDFObjectHandle::newDictionary();
  for (std::size_t i = 0; i < forms; ++i) {
    auto form = b.flate_stream("BT /F1 10 Tf 72 700 Td (form" + std::to_string(i) + ") Tj ET " + draws + "\n");
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    form.getDict().replaceKey("/Resources", b.resources);
    xobjects.replaceKey("/X" + std::to_string(i), form);
  }
  b.resources.replaceKey("/XObject", xobjects);
  // The page draws only /X0; the other forms are reached through it.
  b.add_page(b.flate_stream("BT /F1 12 Tf 72 720 Td (Forms drawing each other) Tj ET /X0 Do\n"));
  return b.write();
}

// The cross-reference stream of make_xref_bomb_pdf, placed after an object whose dictionary and
// array are never closed. startxref leads straight to the stream, while a scan from the front
// meets the open brackets first.
Bytes make_xref_bomb_after_unclosed_dict_pdf(std::size_t inflated) {
  std::string data = zlib_of_repeated(inflated, '\0');
  std::string head = "%PDF-1.5\n9 0 obj\n<< /Unclosed [ 1 2 3\n";
  std::string pdf = head + "1 0 obj\n<< /Type /XRef /Size 3 /W [1 4 2] /Root 2 0 R /Filter /FlateDecode /Length " +
                    std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
                    std::to_string(head.size()) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

// All the pages point to one content stream, so the file grows by a small page object per page
// while the text to read grows by the whole content.
Bytes make_shared_content_pdf(std::size_t pages, std::size_t content_bytes) {
  Builder b;
  const std::string line = "BT /F1 12 Tf 72 720 Td (Shared content line) Tj ET\n";
  // Rounds down to whole lines but keeps at least one. The line is 51 bytes, so 1,000 content
  // bytes give 19 lines, 969 bytes.
  auto contents = b.flate_stream(repeated(line, std::max<std::size_t>(1, content_bytes / line.size())));
  for (std::size_t i = 0; i < pages; ++i) b.add_page(contents);
  return b.write();
}

Bytes make_inline_image_pdf(std::size_t inflated) {
  Builder b;
  // A grey image whose rows hold `inflated` bytes in all; its data is zlib inside the content.
  std::size_t width = 16384, height = std::max<std::size_t>(1, inflated / width);
  std::string content = "BT /F1 12 Tf 72 720 Td (Words beside a picture) Tj ET\nq 100 0 0 100 72 500 cm\nBI /W " +
                        std::to_string(width) + " /H " + std::to_string(height) + " /BPC 8 /CS /G /F /Fl ID\n" +
                        zlib_of_repeated(width * height, '\0') + "\nEI\nQ\n";
  // The content stream itself has no filter, so the compressed picture bytes lie openly between ID
  // and EI, and a reader must find its way past them.
  auto stream = b.pdf.newStream();
  stream.replaceStreamData(content, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  b.add_page(stream);
  return b.write();
}

namespace {

// Plausible advance widths (thousandths of an em) of a proportional font, for the dense pages.
int glyph_width(char c) {
  // The dense pages use these widths twice, to place glyphs one by one and as the /Widths of a
  // font.
  if (std::string_view("ijlt.,'").find(c) != std::string_view::npos) return 250;
  if (c == 'm' || c == 'w') return 800;
  if (c == ' ') return 278;
  return 556;
}

// Content that places `shows` short strings on top of or very near each other. Steps lays single
// letters in tight rows, Line spreads words along one baseline, and any other value piles them on
// one spot.
std::string stacked_words(std::size_t shows, Stacking how) {
  std::string content = "BT /F1 12 Tf\n";
  if (how == Stacking::Steps) {
    for (std::size_t i = 0; i < shows; ++i) {
      // A new row starts every 475 letters, 4 points lower: letter 475 goes to y = 776. After 190
      // rows, the last at y = 24, the rows start again at the top and overlay the first ones.
      if (i % 475 == 0) content += "1 0 0 1 20 " + std::to_string(780 - 4 * static_cast<long>(i / 475 % 190)) + " Tm\n";
      // Td counts from the start of the last string, not its end, so letters at 12 points lie only
      // 1.2 points apart and overlap. 475 steps span 570 points, inside the page width.
      content += std::string("(") + "wmWM"[i % 4] + ") Tj 1.2 0 Td\n";
    }
    return content + "ET\n";
  }
  for (std::size_t i = 0; i < shows; ++i) {
    char at[96];
    // Line divides 560 points by the number of words: 5,600 of them stand 0.1 points apart. The
    // other case uses a grid of 100 by 100 places 0.01 points apart, less than one point wide, and
    // returns to the same places after 10,000 words.
    if (how == Stacking::Line)
      std::snprintf(at, sizeof at, "1 0 0 1 %.3f 400 Tm", 20 + 560.0 * static_cast<double>(i) / static_cast<double>(shows));
    else
      std::snprintf(at, sizeof at, "1 0 0 1 %.2f %.2f Tm", 300 + static_cast<double>(i % 100) * 0.01,
                    400 + static_cast<double>(i / 100 % 100) * 0.01);
    content += std::string(at) + " (w" + std::to_string(i) + ") Tj\n";
  }
  return content + "ET\n";
}

}  // namespace

Bytes make_stacked_text_pdf(std::size_t shows, Stacking how) {
  Builder b;
  if (how != Stacking::Form) {
    b.add_page(b.flate_stream("BT /F1 12 Tf 72 720 Td (Stacked words) Tj ET\n" + stacked_words(shows, how)));
    return b.write();
  }
  // The words go into a form that the page draws at half size and moved by 100, so the spot at
  // 300, 400 lands at 250, 300. A reader must apply the outer matrix to find where they really
  // are.
  b.add_form(stacked_words(shows, Stacking::Spot));
  b.add_page(b.flate_stream("BT /F1 12 Tf 72 720 Td (Stacked words) Tj ET\nq 0.5 0 0 0.5 100 100 cm /Fm Do Q\n"));
  return b.write();
}

// Unlike make_shared_content_pdf, each page has its own stream and a numbered first line, so
// nothing can be reused from one page to the next.
Bytes make_stacked_pages_pdf(std::size_t pages, std::size_t shows) {
  Builder b;
  for (std::size_t p = 0; p < pages; ++p)
    b.add_page(b.flate_stream("BT /F1 12 Tf 72 720 Td (Stacked page " + std::to_string(p + 1) + ") Tj ET\n" +
                              stacked_words(shows, Stacking::Spot)));
  return b.write();
}

// Pages full of small text in one of three layouts, each crowded in its own way: doubled lines in
// columns, one operator per glyph, or one kerned array per line.
Bytes make_dense_page_pdf(DensePage kind) {
  Builder b;
  const std::string letters = "the quick brown fox jumps over a lazy dog while twelve small items wait";
  std::string content = "BT\n";
  if (kind == DensePage::TwoColumns) {
    // Each line drawn twice, the second copy a quarter point to the right.
    content += "/F1 6 Tf 7 TL\n";
    for (double shift : {0.0, 0.25})
      for (int column = 0; column < 2; ++column) {
        // The columns start at 36 and 316 points. Tm sets an absolute position, so each pass
        // begins again at the top; 108 lines at a leading of 7 end at y = 21.
        content += "1 0 0 1 " + std::to_string(36 + column * 280 + shift) + " 770 Tm\n";
        for (int line = 0; line < 108; ++line) {
          std::string text;
          // Pieces of 4 to 8 characters are joined until the line has at least 80. Starting below
          // 60 keeps a piece inside the 71 characters of `letters`.
          for (int w = 0; text.size() < 80; ++w) text += letters.substr((line * 7 + w * 5) % 60, 4 + (w % 5)) + " ";
          content += "(" + text + ") Tj T*\n";
        }
      }
  } else if (kind == DensePage::GlyphByGlyph) {
    content += "/F1 7 Tf 36 770 Td\n";
    for (int line = 0; line < 90; ++line) {
      double x = 0;
      for (int g = 0; g < 150; ++g) {
        char c = letters[static_cast<std::size_t>(line + g) % letters.size()];
        // Width in points at size 7: an m of 800 thousandths advances 5.6.
        double w = glyph_width(c) * 7 / 1000.0;
        char op[64];
        std::snprintf(op, sizeof op, "(%c) Tj %.3f 0 Td\n", c, w);
        content += op;
        x += w;
      }
      char back[48];
      // Td is relative, so the advances added up in x are taken back to return to the left margin
      // while moving down 8.4 points.
      std::snprintf(back, sizeof back, "%.3f -8.4 Td\n", -x);
      content += back;
    }
  } else {
    content += "/F2 6 Tf 7 TL 36 770 Td\n";
    for (int line = 0; line < 108; ++line) {
      content += "[";
      for (int g = 0; g < 170; ++g) {
        char c = letters[static_cast<std::size_t>(line * 3 + g) % letters.size()];
        // Each glyph is a string of its own with an adjustment after it, in thousandths of the
        // font size and subtracted: at 6 points, -15 opens a gap of 0.09 points and 10 closes up
        // by 0.06.
        content += std::string("(") + c + ") " + std::to_string(g % 3 == 0 ? -15 : 10) + " ";
      }
      content += "] TJ T*\n";
    }
    std::string widths;
    for (int c = 32; c < 127; ++c) widths += std::to_string(glyph_width(static_cast<char>(c))) + " ";
    auto font = b.pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" + widths + "] >>"));
    // The content above already names /F2. That works because names are looked up when the page is
    // read, and the file is not written until the end.
    b.resources.getKey("/Font").replaceKey("/F2", font);
  }
  b.add_page(b.flate_stream(content + "ET\n"));
  return b.write();
}

// Writes the given bodies as objects 1, 2, 3 and so on, with a classic cross-reference table.
// Callers must put the catalog first, since the trailer names object 1 as /Root, and must count
// positions themselves when one body refers to another.
Bytes make_raw_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    char row[24];
    // An entry must be exactly 20 bytes, the space before the newline included, because readers
    // find entries by multiplication. The first object follows the 9-byte header, so its row
    // begins 0000000009.
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", o);
    pdf += row;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

namespace {

// /Length is measured from the data, so it always agrees with it. The newline before endstream is
// not counted.
std::string raw_stream(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

const std::string kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// The text goes in without escaping, so it must hold no parentheses or backslashes.
std::string text_content(const std::string& text, int y = 720) {
  return raw_stream("", "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + text + ") Tj ET");
}

// An embedded JBIG2 stream of one page information segment: a page of 60,000 x 60,000 pixels, which
// the decoder allocates (450 MB) and clears as soon as it reads the segment.
std::string jbig2_page_of_60000_square() {
  std::string s;
  auto u32 = [&](std::uint32_t v) {
    for (int b = 3; b >= 0; --b) s += static_cast<char>((v >> (8 * b)) & 0xFF);
  };
  u32(0);                    // segment number
  s += static_cast<char>(48);  // page information, one-byte page association
  s += '\0';                 // no referred-to segments
  s += '\1';                 // page 1
  // 19 counts what follows: width, height and two resolutions of 4 bytes, one byte of flags and
  // two for striping.
  u32(19);                   // data length
  u32(60'000);               // width
  u32(60'000);               // height
  u32(0);                    // resolutions
  u32(0);
  s += static_cast<char>(4);  // flags: default pixel 1
  s += std::string(2, '\0');  // no striping
  return s;
}

// CCITT group 4 data of `rows` blank rows: each row repeats the blank row above it, one bit.
std::string ccitt_blank_rows(std::size_t rows) { return std::string((rows + 7) / 8, '\xFF'); }
// Together 380 million pixels, 47.5 MB at one bit each, from 475 bytes of data at one bit per row.
constexpr std::size_t kCcittColumns = 100'000;
constexpr std::size_t kCcittRows = 3'800;
std::string ccitt_parms() {
  // /K -1 selects group 4 coding, where a row is described by its changes from the row above.
  return "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns " + std::to_string(kCcittColumns) + " /Rows " +
         std::to_string(kCcittRows) + " /BlackIs1 true >>";
}

}  // namespace

namespace {

// UTF-16BE of a UTF-8 text of the Basic Multilingual Plane, as hexadecimal.
std::string ucs2_hex(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = 0;
    // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, otherwise three.
    // Four-byte characters are not provided for. For 中, bytes E4 B8 AD, the lead gives 4 and two
    // lots of six bits bring it to 4E2D.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : c & 0x0F;
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", cp);
    out += hex;
  }
  return out;
}

}  // namespace

// One line in a script whose font is named but not embedded, so the text can be recovered only
// through the reader's own tables for that encoding or character collection. An optional Latin
// line above it can be read without them.
Bytes make_script_pdf(Script script, bool latin_line) {
  // 1 catalog, 2 pages, 3 page, 4 Helvetica, 5 contents, 6 the script's font.
  std::string font, shown;
  // The descriptor names the font and gives its measurements but has no font file. Registry,
  // ordering and supplement tell the reader which character collection the glyph numbers belong
  // to.
  auto cid_font = [](const std::string& base, const std::string& encoding, const std::string& ordering,
                     int supplement) {
    return "<< /Type /Font /Subtype /Type0 /BaseFont /" + base + " /Encoding /" + encoding +
           " /DescendantFonts [<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + base +
           " /CIDSystemInfo << /Registry (Adobe) /Ordering (" + ordering + ") /Supplement " +
           std::to_string(supplement) + " >> /FontDescriptor << /Type /FontDescriptor /FontName /" + base +
           " /Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 "
           "/StemV 80 >> /DW 1000 >>] >>";
  };
  switch (script) {
    case Script::ChineseUcs2:
      // With a UCS2 encoding the codes in the string are the characters themselves, and the
      // encoding maps them to glyph numbers.
      font = cid_font("STSong-Light", "UniGB-UCS2-H", "GB1", 2);
      shown = "<" + ucs2_hex("中文字符的排版系统") + ">";
      break;
    case Script::JapaneseUcs2:
      font = cid_font("HeiseiMin-W3", "UniJIS-UCS2-H", "Japan1", 2);
      shown = "<" + ucs2_hex("日本語の文書です") + ">";
      break;
    case Script::KoreanUcs2:
      font = cid_font("HYSMyeongJo-Medium", "UniKS-UCS2-H", "Korea1", 1);
      shown = "<" + ucs2_hex("한국어 문서입니다") + ">";
      break;
    case Script::JapaneseIdentity: {
      font = cid_font("KozMinPro-Regular", "Identity-H", "Japan1", 4);
      // 日本語の文書です as glyph numbers of the Adobe-Japan1 collection.
      shown = "<";
      // Under Identity-H the codes are glyph numbers, written as four hex digits: 3284 becomes
      // 0CD4. Getting back to characters needs the collection's own table.
      for (int cid : {3284, 3722, 1952, 887, 3592, 2427, 880, 866}) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", cid);
        shown += hex;
      }
      shown += ">";
      break;
    }
    case Script::Thai:
      // A simple font with one-byte codes. /Differences names the glyphs for codes 161 to 166, A1
      // to A6 in hex, and those names are the only clue to the characters. A2 appears twice in the
      // string, so seven glyphs come from six codes.
      font = "<< /Type /Font /Subtype /Type1 /BaseFont /Norasi /Encoding << /Type /Encoding /Differences [161 "
             "/ThaiCharacterPhoSamphao /ThaiCharacterSaraAa /ThaiCharacterSoRusi /ThaiCharacterSaraAiMaimalai "
             "/ThaiCharacterThoThahan /ThaiCharacterYoYak] >> /FirstChar 161 /LastChar 166 /Widths [600 500 600 500 "
             "450 600] >>";
      shown = "<A1A2A3A2A4A5A6>";
      break;
  }
  std::string content = (latin_line ? "BT /F1 12 Tf 72 760 Td (Latin line) Tj ET\n" : "") +
                        std::string("BT /F2 14 Tf 72 730 Td ") + shown + " Tj ET";
  return make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
                       "/F2 6 0 R >> >> /Contents 5 0 R >>",
                       kHelvetica, raw_stream("", content), font});
}

// Nests `depth` page tree nodes with one child each above a single page. For depth 3 the nodes are
// objects 2 to 4, the page is 5, its font 6 and its contents 7.
Bytes make_deep_page_tree_pdf(std::size_t depth) {
  // 1: catalog; 2 to depth + 1: the nodes; then the page, its font and its contents.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  const std::size_t page = depth + 2;
  for (std::size_t i = 0; i < depth; ++i) {
    std::size_t number = i + 2;
    // The top node has no parent; each of the others points to the number before it.
    std::string parent = i == 0 ? "" : " /Parent " + std::to_string(number - 1) + " 0 R";
    objects.push_back("<< /Type /Pages /Kids [" + std::to_string(number + 1) + " 0 R] /Count 1" + parent + " >>");
  }
  objects.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) +
                    " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(page + 1) +
                    " 0 R >> >> /Contents " + std::to_string(page + 2) + " 0 R >>");
  objects.push_back(kHelvetica);
  objects.push_back(text_content("Deep in the page tree"));
  return make_raw_pdf(objects);
}

// Lists one page object `times` times in /Kids and counts it as often. Three times gives "3 0 R 3
// 0 R 3 0 R" and /Count 3, so a reader sees three pages while the file holds one.
Bytes make_repeated_page_pdf(std::size_t times) {
  std::string kids;
  kids.reserve(times * 6);
  for (std::size_t i = 0; i < times; ++i) kids += i ? " 3 0 R" : "3 0 R";
  return make_raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                       "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(times) + " >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
                       "/Contents 5 0 R >>",
                       kHelvetica, text_content("The same page again")});
}

// One readable page plus one stream filtered as an image, put in a place chosen by `kind`: page
// content, a form, a real image, a glyph, a font file or a character map. The cases fill fixed
// slots of `objects`, and the page is written last because its resources depend on the case.
Bytes make_image_filtered_pdf(ImageFiltered kind) {
  // 1 catalog, 2 pages, 3 page, 4 Helvetica, 5 the text, 6 the page's second content stream, 7 the
  // stream only an image decoder reads, 8 a font or descriptor where one is needed.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "", kHelvetica, text_content("Text beside a stream for an image decoder"), "",
                                      ""};
  std::string resources = "/Font << /F1 4 0 R >>";
  switch (kind) {
    case ImageFiltered::Jbig2Content:
      objects[5] = raw_stream("/Filter /JBIG2Decode", jbig2_page_of_60000_square());
      // The stream is the page content itself here, so object 7 has no use. A null keeps its slot
      // filled.
      objects[6] = "null";
      break;
    case ImageFiltered::DctForm: {
      resources += " /XObject << /Fm 7 0 R >>";
      objects[5] = raw_stream("", "/Fm Do");
      // A JPEG frame header of 60,000 x 60,000 pixels, and its end.
      static const char jpeg[] = "\xFF\xD8\xFF\xC0\x00\x11\x08\xEA\x60\xEA\x60\x03\x01\x11\x00\x02\x11\x00\x03"
                                 "\x11\x00\xFF\xD9";
      // The length is given outright because the data contains zero bytes, at which a plain
      // conversion from a C string would stop. The 1 removes the terminator the compiler adds.
      objects[6] = raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /DCTDecode",
                              std::string(jpeg, sizeof jpeg - 1));
      break;
    }
    case ImageFiltered::DctImage:
      resources += " /XObject << /Im 7 0 R >>";
      // The ordinary use of the filter: an image object of one pixel whose JPEG holds only its
      // start and end markers.
      objects[5] = raw_stream("", "q 100 0 0 100 72 400 cm /Im Do Q");
      objects[6] = raw_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                              "/BitsPerComponent 8 /Filter /DCTDecode",
                              "\xFF\xD8\xFF\xD9");
      break;
    // The glyph program of a Type 3 font is the filtered stream, so decoding is set off by showing
    // the letter a, code 97.
    case ImageFiltered::Jbig2Glyph:
      resources = "/Font << /F1 4 0 R /F2 8 0 R >>";
      objects[5] = raw_stream("", "BT /F2 12 Tf 72 600 Td (a) Tj ET");
      objects[6] = raw_stream("/Filter /JBIG2Decode", jbig2_page_of_60000_square());
      objects.push_back("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                        "/CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 "
                        "/LastChar 97 /Widths [1000] /Resources << >> >>");
      break;
    // The embedded font file claims an image filter. Object 8 is the font and 9 its descriptor, so
    // the two must be appended in that order for their references to hold.
    case ImageFiltered::JpxFontFile: {
      resources = "/Font << /F1 4 0 R /F2 8 0 R >>";
      objects[5] = raw_stream("", "BT /F2 12 Tf 72 600 Td (embedded) Tj ET");
      static const char jp2[] = "\x00\x00\x00\x0CjP  \r\n\x87\n";  // a JPEG 2000 signature box
      objects[6] = raw_stream("/Filter /JPXDecode", std::string(jp2, sizeof jp2 - 1) + std::string(64, '\0'));
      std::string widths;
      for (int c = 32; c < 127; ++c) widths += "500 ";
      objects.push_back("<< /Type /Font /Subtype /TrueType /BaseFont /Embedded /FirstChar 32 /LastChar 126 /Widths [" +
                        widths + "] /FontDescriptor 9 0 R >>");
      objects.push_back("<< /Type /FontDescriptor /FontName /Embedded /Flags 32 /FontBBox [0 0 1000 1000] "
                        "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 7 0 R >>");
      break;
    }
    // The map from codes to characters is the CCITT stream, which a reader may decode just to
    // extract the word shown.
    case ImageFiltered::CcittToUnicode:
      resources = "/Font << /F1 4 0 R /F2 8 0 R >>";
      objects[5] = raw_stream("", "BT /F2 12 Tf 72 600 Td (mapped) Tj ET");
      objects[6] = raw_stream(ccitt_parms(), ccitt_blank_rows(kCcittRows));
      objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 7 0 R >>");
      break;
  }
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources +
               " >> /Contents [5 0 R 6 0 R] >>";
  return make_raw_pdf(objects);
}

// Repeats the large CCITT content stream once per page under its own object number, so the
// decoding cost grows with the pages. Page p, counted from 0, is object 4 + 3p, followed by its
// text and its CCITT stream.
Bytes make_slow_ccitt_pages_pdf(std::size_t pages) {
  // 1 catalog, 2 pages, 3 Helvetica, then for each page: the page, its text, its CCITT stream.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", kHelvetica};
  std::string kids;
  for (std::size_t p = 0; p < pages; ++p) {
    std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents [" + std::to_string(page + 1) + " 0 R " + std::to_string(page + 2) + " 0 R] >>");
    objects.push_back(text_content("Slow page " + std::to_string(p + 1)));
    objects.push_back(raw_stream(ccitt_parms(), ccitt_blank_rows(kCcittRows)));
  }
  // Slot 2 was left empty at the start because the list of pages is known only now.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return make_raw_pdf(objects);
}

// Small named examples covering the different shapes of document. Sizes and repeat counts are low,
// so each is quick to build and read.
std::vector<std::pair<std::string, Bytes>> seed_documents() {
  std::vector<std::pair<std::string, Bytes>> out;
  const std::string small = zlib_compress(std::string(4096, 'x'));
  out.emplace_back("pdf-pages", make_pdf({.pages = {"First page", "", "Third page"}, .compress_pages = true}));
  out.emplace_back("pdf-encrypted", make_pdf({.pages = {"Secret"}, .streams = {{"/FlateDecode", small}}, .encrypt = true}));
  // The same filter is spelled as an array, an abbreviation and a reference, beside run-length
  // data, an image filter, and a stream with a zlib header but damaged contents.
  out.emplace_back("pdf-filters", make_pdf({.pages = {"Body"},
                               .streams = {{"[/FlateDecode]", small},
                                           {"/Fl", small},
                                           {"indirect:/FlateDecode", small},
                                           {"/RunLengthDecode", run_length_of(5000, 'r')},
                                           {"/DCTDecode", "jpeg"},
                                           {"/FlateDecode", "\x78\x9c damaged"}}}));
  out.emplace_back("pdf-lzw", make_pdf({.pages = {"Body"}, .streams = {{"[/AHx /LZW]", "junk"}}}));
  out.emplace_back("pdf-chained", make_pdf({.pages = {"Body"}, .streams = {{"[/ASCII85Decode /FlateDecode]", "junk"}}}));
  out.emplace_back("pdf-wide-width-ranges", make_wide_width_ranges_pdf(50));
  out.emplace_back("pdf-direct-font", make_direct_font_pdf(50));
  out.emplace_back("pdf-forms-drawing-each-other", make_forms_drawing_each_other_pdf(4));
  out.emplace_back("pdf-xref-after-unclosed-dictionary", make_xref_bomb_after_unclosed_dict_pdf(1000));
  out.emplace_back("pdf-deep-page-tree", make_deep_page_tree_pdf(130));
  out.emplace_back("pdf-repeated-page", make_repeated_page_pdf(3));
  out.emplace_back("pdf-jbig2-content", make_image_filtered_pdf(ImageFiltered::Jbig2Content));
  out.emplace_back("pdf-jpx-font-file", make_image_filtered_pdf(ImageFiltered::JpxFontFile));
  // Mixes a named entity, a decimal reference for A, and a hexadecimal one with a plus sign, which
  // XML does not permit.
  std::string xml = docx_body({"Fish &amp; chips &#65;&#x+42;"});
  // Adds a second paragraph before the body closes, with a tab, a line break written with a space
  // before its slash, and text marked as deleted.
  xml.insert(xml.find("</w:body>"), "<w:p><w:r><w:t>a</w:t><w:tab/><w:br /><w:delText>gone</w:delText></w:r></w:p>");
  out.emplace_back("docx-text", make_docx(xml));
  // A valid archive without word/document.xml, the entry that make_docx writes.
  out.emplace_back("docx-missing", make_zip({{"word/other.xml", "<x/>"}}));
  // The byte E9 is é in Latin-1, but followed by < it is not valid UTF-8.
  out.emplace_back("docx-latin1", make_docx("<w:t>caf\xE9</w:t>"));
  return out;
}

// Packs name and data pairs into an archive in memory. libzip reads the data only when the archive
// is closed, so `entries` must stay alive until then, which the reference parameter ensures. A
// repeated name makes the add fail and throws, since overwriting is not asked for.
Bytes make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip open failed");
  // The open archive owns the source and closing it gives up that ownership. The extra reference
  // keeps the finished bytes readable afterwards and is released by zip_source_free below.
  zip_source_keep(out);
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the data with the caller: libzip points to it and does not free
    // it.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add failed");
  }
  // The archive is compressed and written here, so the size can be asked for only after this has
  // succeeded.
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

// Wraps each text in one paragraph with one run. The texts are inserted as XML without escaping,
// so a caller can pass entities but must escape a literal & or < itself.
std::string docx_body(const std::vector<std::string>& paragraphs) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

// Packs the given XML under the name of a Word document's main part, beside a content types entry
// that lists nothing. The XML is not checked, so malformed or wrongly encoded text can be passed
// too.
Bytes make_docx(const std::string& document_xml) {
  return make_zip({{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"}, {"word/document.xml", document_xml}});
}

}  // namespace sw::test
