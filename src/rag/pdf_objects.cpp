#include "rag/pdf_objects.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "rag/pdf_content_count.h"
#include "rag/pdf_layout_replay.h"
#include "rag/pdf_syntax.h"

namespace sw::rag::pdf {

namespace {

enum class Kind { None, Flate, RunLength, Lzw, Chained };

// Abbreviated names count too: the page text reader accepts them on any stream, not only on inline
// images.
Kind classify(const std::string& name) {
  if (name == "/FlateDecode" || name == "/Fl") return Kind::Flate;
  if (name == "/RunLengthDecode" || name == "/RL") return Kind::RunLength;
  if (name == "/LZWDecode" || name == "/LZW") return Kind::Lzw;
  return Kind::None;
}

// The verdict on a filter array of `n` entries given its names ("" for an entry that is no name).
Kind classify_array(const std::vector<std::string>& names) {
  Kind kind = Kind::None;
  int expanding = 0;
  for (const auto& name : names) {
    if (name.empty()) continue;
    Kind k = classify(name);
    if (k == Kind::Lzw) return Kind::Lzw;
    if (k != Kind::None) {
      ++expanding;
      kind = k;
    }
  }
  if (expanding > 0 && names.size() > 1) return Kind::Chained;
  return kind;
}

// qpdf resolves references: a filter given by reference is judged like a direct one.
Kind classify_stream(QPDFObjectHandle& obj) {
  QPDFObjectHandle filter = obj.getDict().getKey("/Filter");
  if (filter.isName()) return classify(filter.getName());
  if (!filter.isArray()) return Kind::None;
  std::vector<std::string> names;
  int n = filter.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    auto item = filter.getArrayItem(i);
    names.push_back(item.isName() ? item.getName() : std::string());
  }
  return classify_array(names);
}

}  // namespace

bool is_type(QPDFObjectHandle dict, const char* key, const char* value) {
  auto v = dict.getKey(key);
  return v.isName() && v.getName() == value;
}

// Filters only an image decoder runs (abbreviated names included). The page text reader would decode
// any stream with them that it reads as contents, a form, a glyph, a font or a character map: a JBIG2
// "content" stream of a few bytes declaring a page of 60,000 x 60,000 pixels makes it allocate 450 MB,
// and a CCITT one of 475 bytes decodes to 48 MB of nothing in most of a second. No text is ever in
// such a stream, so none of them reaches it.
static bool is_image_filter(const std::string& name) {
  return name == "/DCTDecode" || name == "/DCT" || name == "/CCITTFaxDecode" || name == "/CCF" ||
         name == "/JBIG2Decode" || name == "/JPXDecode";
}

bool has_image_filter(QPDFObjectHandle stream) {
  if (!stream.isStream()) return false;
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  if (filter.isName()) return is_image_filter(filter.getName());
  if (!filter.isArray()) return false;
  int n = filter.getArrayNItems();
  for (int i = 0; i < n; ++i) {
    auto item = filter.getArrayItem(i);
    if (item.isName() && is_image_filter(item.getName())) return true;
  }
  return false;
}

namespace {

// Walks the page tree the way qpdf lists its pages (a kid that has /Kids is a node, any other kid a
// page), with a stack of its own instead of recursion, so that qpdf's recursive walk only ever meets a
// tree of bounded depth. A node reached again is not walked again (qpdf refuses such a tree itself).
std::optional<ScanEnd> check_page_tree(QPDFObjectHandle root) {
  struct Node {
    QPDFObjectHandle node;
    std::size_t depth;
  };
  std::vector<Node> stack;
  std::set<QPDFObjGen> nodes, pages;
  std::size_t repeats = 0;
  auto enter = [&](QPDFObjectHandle node, std::size_t depth) -> bool {
    if (depth > kMaxPageTreeDepth) return false;
    if (!node.isIndirect() || nodes.insert(node.getObjGen()).second) stack.push_back({node, depth});
    return true;
  };
  if (!root.isDictionary() || !enter(root, 1)) return std::nullopt;
  while (!stack.empty()) {
    Node top = stack.back();
    stack.pop_back();
    QPDFObjectHandle kids = top.node.getKey("/Kids");
    if (!kids.isArray()) continue;
    int n = kids.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        if (!enter(kid, top.depth + 1)) return ScanEnd::DeepPageTree;
      } else if (kid.isIndirect() && !pages.insert(kid.getObjGen()).second && ++repeats > kMaxRepeatedPages) {
        return ScanEnd::RepeatedPages;
      }
    }
  }
  return std::nullopt;
}

// The resources each page inherits, as qpdf's pushInheritedAttributesToPage would put them on the
// page (walking down from the root: a node's own resources stand for those above it; a page that has
// none takes the nearest), without changing the document: qpdf makes an inherited dictionary an
// indirect object, and its first new object makes it resolve every object of the file (for a large
// manual, most of the reader's memory). Run after qpdf listed the pages, which refuses loops.
std::map<QPDFObjGen, Inherited> inherited_resources(QPDFObjectHandle root) {
  std::map<QPDFObjGen, Inherited> out;
  struct Node {
    QPDFObjectHandle node;
    Inherited above;  // resources not initialized: none above
  };
  std::vector<Node> stack;
  std::set<QPDFObjGen> seen;
  if (root.isDictionary()) stack.push_back({root, {}});
  while (!stack.empty()) {
    Node top = std::move(stack.back());
    stack.pop_back();
    if (top.node.isIndirect() && !seen.insert(top.node.getObjGen()).second) continue;
    auto here = top.above;
    if (top.node.hasKey("/Resources")) {
      auto r = top.node.getKey("/Resources");
      here = Inherited{r, r.isIndirect() ? r.getObjGen() : top.node.getObjGen()};
    }
    auto kids = top.node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems()) {
      if (kid.isDictionary() && kid.hasKey("/Kids")) {
        stack.push_back({kid, here});
      } else if (here.resources.isInitialized() && kid.isDictionary() && kid.isIndirect() &&
                 !kid.hasKey("/Resources")) {
        out.emplace(kid.getObjGen(), here);
      }
    }
  }
  return out;
}

}  // namespace

ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten, std::size_t max_pages, FontNeeds* fonts) {
  // Cross-reference streams are decoded by qpdf while it loads the file, so they are found and
  // measured in the raw bytes first.
  std::set<QPDFObjGen> measured;
  for (const auto& x : find_xref_streams(data, size)) {
    Kind kind = Kind::None;
    if (x.filter.shape == RawFilter::Name) kind = classify("/" + x.filter.names[0]);
    if (x.filter.shape == RawFilter::Array) {
      std::vector<std::string> names;
      for (const auto& n : x.filter.names) names.push_back(n.empty() ? n : "/" + n);
      kind = classify_array(names);
    }
    if (kind == Kind::Lzw || kind == Kind::Chained) return ScanEnd::Refused;
    if (kind == Kind::None) continue;
    if (!visit(kind == Kind::Flate ? Expanding::Flate : Expanding::RunLength, data + x.offset, x.size))
      return ScanEnd::Stopped;
    measured.insert(QPDFObjGen(x.number, x.generation));
  }

  QPDF doc;
  doc.setSuppressWarnings(true);
  try {
    doc.processMemoryFile("document", reinterpret_cast<const char*>(data), size);
    // Judges one stream by its filter and measures it; an end of the scan, or none to go on.
    auto judge = [&](QPDFObjectHandle& obj) -> std::optional<ScanEnd> {
      Kind kind = classify_stream(obj);
      if (kind == Kind::Lzw || kind == Kind::Chained) return ScanEnd::Refused;
      if (kind == Kind::None) return std::nullopt;
      // The raw data comes decrypted, so encrypted streams are measured like plain ones.
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const std::exception&) {
        return std::nullopt;  // unreadable raw data: nothing to measure
      }
      if (!visit(kind == Kind::Flate ? Expanding::Flate : Expanding::RunLength, raw->getBuffer(), raw->getSize()))
        return ScanEnd::Stopped;
      return std::nullopt;
    };
    // Object streams are decoded as soon as an object inside them is read: measure them first.
    std::set<int> object_streams;
    for (const auto& [og, entry] : doc.getXRefTable())
      if (entry.getType() == 2) object_streams.insert(entry.getObjStreamNumber());
    for (int number : object_streams) {
      auto obj = doc.getObjectByID(number, 0);
      if (!obj.isStream() || measured.count(obj.getObjGen())) continue;
      if (auto end = judge(obj)) return *end;
      measured.insert(obj.getObjGen());
    }
    // Streams are never inside object streams, so the uncompressed entries hold them all; the
    // compressed objects are not resolved here (for a large manual, resolving them all costs seconds
    // and hundreds of megabytes).
    std::vector<QPDFObjectHandle> objects;
    for (const auto& [og, entry] : doc.getXRefTable()) {
      if (entry.getType() != 1) continue;
      auto obj = doc.getObjectByObjGen(og);
      if (obj.isStream()) objects.push_back(obj);
    }
    for (auto& obj : objects) {
      if (measured.count(obj.getObjGen())) continue;
      if (auto end = judge(obj)) return *end;
    }
    if (auto end = check_page_tree(doc.getRoot().getKey("/Pages"))) return *end;
    auto pages = QPDFPageDocumentHelper(doc).getAllPages();
    page_count = pages.size();
    if (rewritten) {
      ContentCount work(kMaxContentWork, inherited_resources(doc.getRoot().getKey("/Pages")));
      LayoutReplay replay(work);
      double layout = 0;
      for (std::size_t i = 0; i < pages.size() && i < max_pages; ++i) {
        work.page(pages[i].getObjectHandle());
        if (work.over()) return ScanEnd::TooComplex;
        double page_layout = replay.layout(pages[i].getObjectHandle());
        work.release_content();
        layout += page_layout;
        if (page_layout > kMaxPageLayoutWork || layout > kMaxLayoutWork) return ScanEnd::TooComplex;
      }
      if (fonts) fonts->thai_glyph_names = work.thai_glyph_names();
      // A plain document, which qpdf read without a warning, whose page tree counts the pages it
      // lists and whose pages hold no inline image, is read by the page text reader as it is: the
      // streams it decodes are the ones measured, and it decodes no image for text. Rewriting it
      // would make qpdf resolve every object (for a large manual, seconds and hundreds of megabytes).
      // Streams with an image filter are left in it only where they are images: an image outside the
      // pages' drawings is never decoded for text.
      bool image_filtered = work.image_filtered();
      for (auto& obj : objects)
        image_filtered = image_filtered ||
                         (has_image_filter(obj) && !is_type(obj.getDict(), "/Subtype", "/Image"));
      auto count = doc.getRoot().getKey("/Pages").getKey("/Count");
      if (!doc.isEncrypted() && !doc.anyWarnings() && !work.inline_images() && !image_filtered && count.isInteger() &&
          count.getIntValue() == static_cast<long long>(pages.size())) {
        rewritten->clear();
        return ScanEnd::Done;
      }
      // Image data is never needed for text: emptied, it cannot be decoded. So are the streams that
      // only an image decoder reads, whatever they claim to be.
      for (auto& obj : objects)
        if (obj.isStream() && (is_type(obj.getDict(), "/Subtype", "/Image") || has_image_filter(obj)))
          obj.replaceStreamData("", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
      // The pages become the root's kids, so each takes what it inherited from the nodes between.
      doc.pushInheritedAttributesToPage();
      auto tree = doc.getRoot().getKey("/Pages");
      auto kids = QPDFObjectHandle::newArray();
      for (auto& page : pages) {
        auto h = page.getObjectHandle();
        h.replaceKey("/Parent", tree);
        kids.appendItem(h);
      }
      tree.replaceKey("/Kids", kids);
      tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
      QPDFWriter writer(doc);
      writer.setOutputMemory();
      writer.setStreamDataMode(qpdf_s_preserve);
      writer.setPreserveEncryption(false);
      writer.write();
      auto buffer = writer.getBufferSharedPointer();
      rewritten->assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return ScanEnd::Locked;
    description = e.what();
    return ScanEnd::LoadFailed;
  } catch (const std::exception& e) {
    description = e.what();
    return ScanEnd::LoadFailed;
  }
  return ScanEnd::Done;
}

}  // namespace sw::rag::pdf
