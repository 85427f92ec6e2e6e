// DOCX: only the main document part, read from the archive in memory within the XML size limit.
#include <zip.h>

#include <algorithm>
#include <memory>

#include "rag/docx_text.h"
#include "rag/readers.h"
#include "rag/text.h"

namespace sw::rag {

namespace {
// Discarding closes the archive without trying to write changes, which suits one opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
}  // namespace

Result<ReaderText> read_docx(std::span<const std::uint8_t> bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the buffer with the caller; libzip reads from it in place, so the
  // bytes must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("Failed to open DOCX archive: " + text);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive) {
    // The archive takes over the source only when opening succeeds; after a failure it still has
    // to be freed here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("Failed to open DOCX archive: " + text);
  }
  zip_error_fini(&err);

  zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", ZIP_FL_ENC_RAW);
  if (index < 0) return fail(kDocxMissing);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) return fail(kDocxMissing);
  // Declared after archive and so destroyed before it, which closes the entry while its archive is
  // still open.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return fail(kDocxMissing);
  // Refuses early on the declared size, which also bounds the reservation below.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxDocxXmlBytes) return fail(kDocxTooLarge);

  // Read in chunks up to one byte past the limit; the declared size only sizes the first reservation.
  std::string xml;
  // The extra byte tells a part of exactly the allowed size, which is accepted, from a longer one.
  const std::size_t want = static_cast<std::size_t>(kMaxDocxXmlBytes) + 1;
  if (st.valid & ZIP_STAT_SIZE) xml.reserve(static_cast<std::size_t>(st.size) + 1);
  char chunk[65536];
  while (xml.size() < want) {
    zip_int64_t n = zip_fread(entry.get(), chunk, std::min(sizeof chunk, want - xml.size()));
    if (n < 0) return fail("Failed to read DOCX document XML: " + std::string(zip_file_strerror(entry.get())));
    if (n == 0) break;
    xml.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t have = xml.size();
  if (have > kMaxDocxXmlBytes) return fail(kDocxTooLarge);
  // Checked on the joined text, since a character may lie across two chunks.
  if (!valid_utf8(xml)) return fail("Failed to read DOCX document XML: stream did not contain valid UTF-8");
  return ReaderText{.text = docx_xml_text(xml), .page_count = std::nullopt};
}

}  // namespace sw::rag
