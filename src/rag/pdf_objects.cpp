#include "rag/pdf_objects.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

namespace sw::rag::pdf {

namespace {

enum class Kind { None, Flate, RunLength, Lzw };

// Abbreviated names count too: the page text reader accepts them on any stream, not only on inline
// images.
Kind classify(const std::string& name) {
  if (name == "/FlateDecode" || name == "/Fl") return Kind::Flate;
  if (name == "/RunLengthDecode" || name == "/RL") return Kind::RunLength;
  if (name == "/LZWDecode" || name == "/LZW") return Kind::Lzw;
  return Kind::None;
}

}  // namespace

ScanEnd scan_pdf(const unsigned char* data, std::size_t size, const StreamVisitor& visit, std::size_t& page_count,
                 std::string& description, std::string* rewritten) {
  QPDF doc;
  doc.setSuppressWarnings(true);
  try {
    doc.processMemoryFile("document", reinterpret_cast<const char*>(data), size);
    auto objects = doc.getAllObjects();
    std::sort(objects.begin(), objects.end(),
              [](QPDFObjectHandle& a, QPDFObjectHandle& b) { return a.getObjGen() < b.getObjGen(); });
    for (auto& obj : objects) {
      if (!obj.isStream()) continue;
      // qpdf resolves references: a filter given by reference is judged like a direct one.
      QPDFObjectHandle filter = obj.getDict().getKey("/Filter");
      Kind kind = Kind::None;
      if (filter.isName()) {
        kind = classify(filter.getName());
      } else if (filter.isArray()) {
        int n = filter.getArrayNItems();
        int expanding = 0;
        for (int i = 0; i < n; ++i) {
          auto item = filter.getArrayItem(i);
          if (!item.isName()) continue;
          Kind k = classify(item.getName());
          if (k == Kind::Lzw) return ScanEnd::Refused;
          if (k != Kind::None) {
            ++expanding;
            kind = k;
          }
        }
        if (expanding > 0 && n > 1) return ScanEnd::Refused;
      }
      if (kind == Kind::Lzw) return ScanEnd::Refused;
      if (kind == Kind::None) continue;
      // The raw data comes decrypted, so encrypted streams are measured like plain ones.
      std::shared_ptr<Buffer> raw;
      try {
        raw = obj.getRawStreamData();
      } catch (const std::exception&) {
        continue;  // unreadable raw data: nothing to measure
      }
      if (!visit(kind == Kind::Flate ? Expanding::Flate : Expanding::RunLength, raw->getBuffer(), raw->getSize()))
        return ScanEnd::Stopped;
    }
    auto pages = QPDFPageDocumentHelper(doc).getAllPages();
    page_count = pages.size();
    if (rewritten) {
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
  } catch (const std::exception& e) {
    description = e.what();
    return ScanEnd::LoadFailed;
  }
  return ScanEnd::Done;
}

}  // namespace sw::rag::pdf
