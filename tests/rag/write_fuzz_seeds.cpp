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
  for (const auto& [name, bytes] : seed_documents()) put(name, bytes);
  return 0;
}
