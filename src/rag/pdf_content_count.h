// The content count of the PDF reader (C++17, over qpdf, like pdf_objects.cpp): the content work of
// the pages as the page text reader would do it, every stream drawn adding its decoded size and a form
// as often as it is drawn, and what the streams it would read hold (image filters, inline images,
// Thai glyph names). The decoded contents of the page being counted are kept for the layout replay.
#pragma once
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sw::rag::pdf {

// With the filter measurement (pdf_objects.cpp): whether `dict` has `key` set to the name `value`,
// and whether a stream's filters include an image filter (JBIG2, JPX, DCT, CCITT).
bool is_type(QPDFObjectHandle dict, const char* key, const char* value);
bool has_image_filter(QPDFObjectHandle stream);

// The resources a page without its own takes from the nearest node above it that has them, and the
// object that holds them (the page, the node or the resources themselves) to key what is kept about
// them.
struct Inherited {
  QPDFObjectHandle resources;
  QPDFObjGen owner;
};

// One resource dictionary in force while a stream is drawn: its forms, its key and its fonts.
struct Frame {
  QPDFObjectHandle xobjects;
  std::string id;
  QPDFObjectHandle fonts;
};

// Counts the content work of the pages. Results are kept per stream and resource context, so the
// count itself costs little however often a form is reused.
class ContentCount {
 public:
  struct Scanned {
    unsigned long long size = 0;
    std::vector<std::string> invoked;
    std::string content;  // decoded, inline images cut out: replayed by the layout count
    bool kept = false;    // `content` is held
  };

  ContentCount(unsigned long long limit, std::map<QPDFObjGen, Inherited> inherited)
      : inherited_(std::move(inherited)), limit_(limit) {}

  bool over() const { return used_ > limit_; }
  bool inline_images() const { return inline_images_; }
  // A stream the page text reader would decode (contents, a form, an appearance, or a font's program,
  // glyphs or character maps in the resources of these) has an image filter.
  bool image_filtered() const { return image_filtered_; }
  // A simple font of those resources names its glyphs as poppler's Thai glyph table does.
  bool thai_glyph_names() const { return thai_glyph_names_; }

  // Drops the decoded contents held for the page just counted.
  void release_content();
  // One page: its contents and its annotations' appearances, drawn with the page's resources.
  void page(QPDFObjectHandle page);

  // The resource frames a page's contents are drawn with, and one more frame of `resources`.
  void push_page_resources(std::vector<Frame>& stack, QPDFObjectHandle page);
  void push_resources(std::vector<Frame>& stack, QPDFObjectHandle resources, QPDFObjGen owner);
  // Decodes a content stream once: its size, the names it draws, and its inline images cut out.
  // The decoded content is kept only while the page that needed it is counted (release_content);
  // a stream drawn again on a later page is decoded again then.
  const Scanned& scan(QPDFObjectHandle stream, bool need_content = false);

 private:
  void check_fonts(QPDFObjectHandle fonts);
  void add(unsigned long long& to, unsigned long long n) const;
  unsigned long long draw(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources);

  std::map<QPDFObjGen, Inherited> inherited_;
  unsigned long long limit_;
  unsigned long long used_ = 0;
  std::map<QPDFObjGen, Scanned> scanned_;
  std::vector<Scanned*> holding_;  // entries whose content is held
  Scanned direct_;
  std::map<std::string, unsigned long long> memo_;
  std::set<QPDFObjGen> active_;
  bool cut_ = false;
  bool inline_images_ = false;
  bool image_filtered_ = false;
  bool thai_glyph_names_ = false;
  std::set<QPDFObjGen> fonts_checked_;
  static constexpr unsigned long long kDrawCost = 256;
};

}  // namespace sw::rag::pdf
