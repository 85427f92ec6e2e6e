#include "rag/pdf_objects.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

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

bool is_type(QPDFObjectHandle dict, const char* key, const char* value) {
  auto v = dict.getKey(key);
  return v.isName() && v.getName() == value;
}

// Counts the content work of the pages as the page text reader would do it: every stream drawn adds
// its decoded size, a form as often as it is drawn. Results are kept per stream and resource context,
// so the count itself costs little however often a form is reused.
class ContentWork {
 public:
  explicit ContentWork(unsigned long long limit) : limit_(limit) {}

  bool over() const { return used_ > limit_; }

  // One page: its contents and its annotations' appearances, drawn with the page's resources.
  void page(QPDFObjectHandle page) {
    std::vector<Frame> stack;
    push_resources(stack, page.getKey("/Resources"), page.getObjGen());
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

 private:
  struct Frame {
    QPDFObjectHandle xobjects;
    std::string id;
  };
  struct Scanned {
    unsigned long long size = 0;
    std::vector<std::string> invoked;
  };

  static void push_resources(std::vector<Frame>& stack, QPDFObjectHandle resources, QPDFObjGen owner) {
    if (!resources.isDictionary()) return;
    QPDFObjGen id = resources.isIndirect() ? resources.getObjGen() : owner;
    stack.push_back({resources.getKey("/XObject"), std::to_string(id.getObj()) + "." + std::to_string(id.getGen())});
  }

  void add(unsigned long long& to, unsigned long long n) const {
    to = n > limit_ - std::min(to, limit_) ? limit_ + 1 : to + n;
  }

  // Decodes a content stream once: its size, the names it draws, and its inline images cut out.
  const Scanned& scan(QPDFObjectHandle stream) {
    auto og = stream.getObjGen();
    if (og.isIndirect()) {
      auto it = scanned_.find(og);
      if (it != scanned_.end()) return it->second;
    }
    Scanned out;
    try {
      auto buffer = stream.getStreamData(qpdf_dl_generalized);
      std::string content(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
      out.size = content.size();
      auto found = scan_content(content);
      out.invoked = std::move(found.invoked);
      if (found.has_inline_images)
        stream.replaceStreamData(found.without_images, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // Undecodable: the page text reader cannot read it either.
    }
    if (!og.isIndirect()) {
      direct_ = std::move(out);
      return direct_;
    }
    return scanned_[og] = std::move(out);
  }

  // The work of drawing `stream` (a page content stream, a form or an appearance) within `stack`.
  unsigned long long draw(QPDFObjectHandle stream, std::vector<Frame> stack, int depth, bool own_resources) {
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
      // A form drawn inside itself is not drawn again by the page text reader.
      if (!active_.insert(og).second) return 0;
    }
    const Scanned& content = scan(stream);
    unsigned long long cost = content.size;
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
      memo_[key] = cost;
    }
    return cost;
  }

  unsigned long long limit_;
  unsigned long long used_ = 0;
  std::map<QPDFObjGen, Scanned> scanned_;
  Scanned direct_;
  std::map<std::string, unsigned long long> memo_;
  std::set<QPDFObjGen> active_;
};

}  // namespace

ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten, std::size_t max_pages) {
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
    auto objects = doc.getAllObjects();
    std::sort(objects.begin(), objects.end(),
              [](QPDFObjectHandle& a, QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
    for (auto& obj : objects) {
      if (!obj.isStream() || measured.count(obj.getObjGen())) continue;
      if (auto end = judge(obj)) return *end;
    }
    auto pages = QPDFPageDocumentHelper(doc).getAllPages();
    page_count = pages.size();
    if (rewritten) {
      doc.pushInheritedAttributesToPage();
      ContentWork work(kMaxContentWork);
      for (std::size_t i = 0; i < pages.size() && i < max_pages; ++i) {
        work.page(pages[i].getObjectHandle());
        if (work.over()) return ScanEnd::TooComplex;
      }
      // Image data is never needed for text: emptied, it cannot be decoded.
      for (auto& obj : objects)
        if (obj.isStream() && is_type(obj.getDict(), "/Subtype", "/Image"))
          obj.replaceStreamData("", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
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
