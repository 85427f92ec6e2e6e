#include "rag/pdf_content_count.h"

#include <algorithm>
#include <exception>
#include <new>

#include "rag/pdf_syntax.h"

namespace sw::rag::pdf {

void ContentCount::release_content() {
  for (Scanned* scanned : holding_) {
    std::string().swap(scanned->content);
    scanned->kept = false;
  }
  holding_.clear();
  std::string().swap(direct_.content);
}

void ContentCount::page(QPDFObjectHandle page) {
  std::vector<Frame> stack;
  push_page_resources(stack, page);
  auto contents = page.getKey("/Contents");
  if (contents.isStream()) {
    add(used_, draw(contents, stack, 0, false));
  } else if (contents.isArray()) {
    for (auto& item : contents.aitems()) {
      if (over()) return;
      if (item.isStream()) add(used_, draw(item, stack, 0, false));
    }
  }
  auto annots = page.getKey("/Annots");
  if (!annots.isArray()) return;
  for (auto& annot : annots.aitems()) {
    if (over() || !annot.isDictionary()) return;
    auto normal = annot.getKey("/AP");
    if (!normal.isDictionary()) continue;
    normal = normal.getKey("/N");
    if (normal.isStream()) {
      add(used_, draw(normal, stack, 0, true));
    } else if (normal.isDictionary()) {
      for (auto& [key, state] : normal.ditems())
        if (state.isStream()) add(used_, draw(state, stack, 0, true));
    }
  }
}

void ContentCount::push_page_resources(std::vector<Frame>& stack, QPDFObjectHandle page) {
  if (page.hasKey("/Resources")) return push_resources(stack, page.getKey("/Resources"), page.getObjGen());
  auto it = inherited_.find(page.getObjGen());
  if (it != inherited_.end()) push_resources(stack, it->second.resources, it->second.owner);
}

void ContentCount::push_resources(std::vector<Frame>& stack, QPDFObjectHandle resources, QPDFObjGen owner) {
  if (!resources.isDictionary()) return;
  check_fonts(resources.getKey("/Font"));
  QPDFObjGen id = resources.isIndirect() ? resources.getObjGen() : owner;
  stack.push_back({resources.getKey("/XObject"), std::to_string(id.getObj()) + "." + std::to_string(id.getGen()),
                   resources.getKey("/Font")});
}

// The streams of each font of a resource dictionary that the page text reader reads when it loads
// the font (it loads every font of the resources it draws with): the embedded program, a character
// map given as a stream and the maps it uses, the glyph number map, the ToUnicode map, the glyphs.
void ContentCount::check_fonts(QPDFObjectHandle fonts) {
  if (!fonts.isDictionary()) return;
  if (fonts.isIndirect() && !fonts_checked_.insert(fonts.getObjGen()).second) return;
  for (auto& [name, font] : fonts.ditems()) {
    if (!font.isDictionary() || (font.isIndirect() && !fonts_checked_.insert(font.getObjGen()).second)) continue;
    QPDFObjectHandle parts[2] = {font, QPDFObjectHandle::newNull()};
    auto descendants = font.getKey("/DescendantFonts");
    if (descendants.isArray() && descendants.getArrayNItems() > 0) parts[1] = descendants.getArrayItem(0);
    for (auto& part : parts) {
      if (!part.isDictionary()) continue;
      auto descriptor = part.getKey("/FontDescriptor");
      if (descriptor.isDictionary())
        for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"})
          image_filtered_ = image_filtered_ || has_image_filter(descriptor.getKey(key));
      image_filtered_ = image_filtered_ || has_image_filter(part.getKey("/ToUnicode")) ||
                        has_image_filter(part.getKey("/CIDToGIDMap"));
      auto cmap = part.getKey("/Encoding");
      for (int used = 0; cmap.isStream() && used < 8; ++used) {
        image_filtered_ = image_filtered_ || has_image_filter(cmap);
        cmap = cmap.getDict().getKey("/UseCMap");
      }
      auto glyphs = part.getKey("/CharProcs");
      if (glyphs.isDictionary())
        for (auto& [glyph, proc] : glyphs.ditems()) image_filtered_ = image_filtered_ || has_image_filter(proc);
      if (cmap.isDictionary() && !thai_glyph_names_) {
        auto differences = cmap.getKey("/Differences");
        int n = differences.isArray() ? differences.getArrayNItems() : 0;
        for (int i = 0; i < n && !thai_glyph_names_; ++i) {
          auto item = differences.getArrayItem(i);
          thai_glyph_names_ = item.isName() && item.getName().rfind("/Thai", 0) == 0;
        }
      }
    }
  }
}

void ContentCount::add(unsigned long long& to, unsigned long long n) const {
  to = n > limit_ - std::min(to, limit_) ? limit_ + 1 : to + n;
}

const ContentCount::Scanned& ContentCount::scan(QPDFObjectHandle stream, bool need_content) {
  if (has_image_filter(stream)) image_filtered_ = true;
  auto og = stream.getObjGen();
  Scanned* again = nullptr;
  if (og.isIndirect()) {
    auto it = scanned_.find(og);
    if (it != scanned_.end() && (!need_content || it->second.kept)) return it->second;
    if (it != scanned_.end()) again = &it->second;
  }
  if (again) {
    try {
      auto buffer = stream.getStreamData(qpdf_dl_generalized);
      again->content.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
    again->kept = true;
    holding_.push_back(again);
    return *again;
  }
  Scanned out;
  out.kept = true;
  try {
    auto buffer = stream.getStreamData(qpdf_dl_generalized);
    std::string content(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    out.size = content.size();
    auto found = scan_content(content);
    out.invoked = std::move(found.invoked);
    if (found.has_inline_images) {
      inline_images_ = true;
      stream.replaceStreamData(found.without_images, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      content = std::move(found.without_images);
    }
    out.content = std::move(content);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Undecodable: the page text reader cannot read it either.
  }
  if (!og.isIndirect()) {
    direct_ = std::move(out);
    return direct_;
  }
  Scanned& kept = scanned_[og] = std::move(out);
  holding_.push_back(&kept);
  return kept;
}

// The work of drawing `stream` (a page content stream, a form or an appearance) within `stack`.
unsigned long long ContentCount::draw(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources) {
  if (over()) return 0;
  // Forms nested deeper than any real document are refused rather than followed.
  if (depth > 64) return limit_ + 1;
  auto og = stream.getObjGen();
  if (own_resources) push_resources(stack, stream.getDict().getKey("/Resources"), og);
  std::string key = std::to_string(og.getObj()) + "." + std::to_string(og.getGen());
  for (auto& f : stack) key += "/" + f.id;
  if (og.isIndirect()) {
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    // A form drawn inside itself is not drawn again by the page text reader. A count that met such
    // a loop depends on the forms being drawn around it, so it is not kept for reuse.
    if (!active_.insert(og).second) {
      cut_ = true;
      return kDrawCost;
    }
  }
  bool cut_outside = cut_;
  cut_ = false;
  const Scanned& content = scan(stream);
  // Each drawing costs something however small the form, so that forms drawing each other many
  // ways round reach the budget.
  unsigned long long cost = content.size + kDrawCost;
  std::vector<std::string> invoked = content.invoked;
  for (const auto& name : invoked) {
    if (cost > limit_) break;
    for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
      if (!f->xobjects.isDictionary() || !f->xobjects.hasKey("/" + name)) continue;
      auto x = f->xobjects.getKey("/" + name);
      // Images give no text; only forms are drawn.
      if (x.isStream() && is_type(x.getDict(), "/Subtype", "/Form")) add(cost, draw(x, stack, depth + 1, true));
      break;
    }
  }
  if (og.isIndirect()) {
    active_.erase(og);
    if (!cut_) memo_[key] = cost;
  }
  cut_ = cut_ || cut_outside;
  return cost;
}

}  // namespace sw::rag::pdf
