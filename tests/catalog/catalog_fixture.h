// Signed catalog documents for the tests: entries that pass the content checks, signed with the
// minisign tool under the per-run key of the loopback host.
#pragma once
#include <fstream>
#include <sstream>

#include "catalog/catalog.h"
#include "servers/loopback_host.h"
#include "util/json.h"

namespace sw::test {

inline Json remote_entry(std::string id, std::string sha = std::string(64, 'a'), std::uint64_t size = 10000000) {
  Json j = serialize_catalog_entry(builtin_catalog_entries()[10]);
  j["id"] = id;
  j["displayName"] = "Remote " + id;
  j["filename"] = id + ".gguf";
  j["downloadUrl"] = "https://" + std::string(release_host()) + "/stillwend/models/" + id + ".gguf";
  j["officialDownloadUrl"] = nullptr;
  j["expectedSha256"] = sha;
  j["expectedSizeBytes"] = size;
  return j;
}

inline Json catalog_doc(Json models, std::string published = "2026-12-01T00:00:00Z") {
  Json d = Json::object();
  d["schemaVersion"] = 1;
  d["catalogVersion"] = "2026.12.01-test";
  d["publishedAt"] = published;
  d["models"] = std::move(models);
  return d;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the document to `dir`/name and its signature beside it; returns (payload, signature).
inline std::pair<std::string, std::string> signed_pair(const LoopbackHost& host, const std::filesystem::path& dir,
                                                       const std::string& payload, bool legacy = false,
                                                       const std::string& name = "catalog.json") {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << payload;
  host.sign(dir / name, dir / (name + ".sig"), legacy);
  return {payload, read_text(dir / (name + ".sig"))};
}

}  // namespace sw::test
