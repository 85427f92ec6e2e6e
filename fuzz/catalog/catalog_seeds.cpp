// Writes the catalog fuzz seeds into the given directory: each built-in record (both readers), a
// signed catalog of the built-in entries, and minisign files under the fuzz key.
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/catalog.h"
#include "catalog/signed_catalog.h"
#include "minisign_signer.h"
#include "util/base64.h"

namespace {
void put(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "records");
  std::filesystem::create_directories(dir / "signed");
  std::filesystem::create_directories(dir / "minisign");
  const fuzzsign::Signer signer;
  auto entries = sw::builtin_catalog_entries();
  sw::Json models = sw::Json::array();
  int i = 0;
  // Built-in entries whose digest is not pinned yet get a well-formed one, so the signed seed passes the
  // content checks and the fuzzer starts from an accepted catalog.
  const std::string digest(64, 'a');
  for (auto& e : entries) {
    if (e.expectedSha256.size() != 64) e.expectedSha256 = digest;
    for (auto* c : {&e.draft, &e.visionMmproj})
      if (*c && (!(*c)->expectedSha256 || (*c)->expectedSha256->size() != 64)) (*c)->expectedSha256 = digest;
  }
  for (const auto& e : entries) {
    put(dir / "records" / ("entry" + std::to_string(i)), "\x01" + sw::serialize_catalog_entry(e).dump(2));
    put(dir / "records" / ("spec" + std::to_string(i)), std::string(1, '\0') + sw::serialize_model_file_spec(sw::entry_primary_spec(e)).dump());
    models.push_back(sw::serialize_catalog_entry(e));
    ++i;
  }
  sw::Json doc = {{"schemaVersion", 1}, {"catalogVersion", sw::kBuiltinCatalogVersion},
                  {"publishedAt", sw::kBuiltinPublishedAt}, {"models", models}};
  put(dir / "signed" / "catalog", doc.dump(2));
  put(dir / "signed" / "dup_key", "{\"schemaVersion\":1,\"schemaVersion\":1,\"catalogVersion\":\"a\",\"publishedAt\":\"2026-01-01T00:00:00Z\",\"models\":[]}");
  const std::string payload = "{\"schemaVersion\":1}";
  const std::string sig = signer.signature_file(payload);
  put(dir / "minisign" / "signature", std::string(1, '\0') + sig);
  put(dir / "minisign" / "public_key", std::string(1, '\1') + signer.public_key_file());
  put(dir / "minisign" / "signature_b64", std::string(1, '\2') + sw::base64_encode({reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()}));
  put(dir / "minisign" / "signature_text", std::string(1, '\2') + sig);
  return 0;
}
