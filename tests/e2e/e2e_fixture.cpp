// Writes the files of an end-to-end test home and prints what the harness needs as one JSON line:
//   e2e_fixture --work <dir> --app-data <dir> --cache <dir> [--installed] [--update <version>] [--gpu]
// With --gpu the plans are those of this machine with a GPU, and the output names a folder with a render
// node (`deviceDir`) for the application's probe (STILLWEND_TEST_DEVICE_DIR).
// The tiny fixture models stand in for the files of this machine's plans (found with the same probe and
// plan table as the application; their digests replace the build-time list through
// STILLWEND_TEST_BUILTIN_SHA256), and a signed test catalog, cached in the app-data directory and served
// by the release host, lists them under their real digests together with a vision model (the fixture chat
// model and its projector). Keys and certificates are made per run with the openssl and minisign tools.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "kernel/hardware.h"
#include "update/update.h"
#include "catalog/catalog.h"
#include "catalog/catalog_fixture.h"
#include "catalog/integrity.h"
#include "catalog/plans.h"
#include "catalog/signed_catalog.h"
#include "gguf_fixtures.h"

namespace fs = std::filesystem;
using sw::Json;
using sw::fixtures::Fixture;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::cerr << "e2e_fixture: " << why << "\n";
  std::exit(1);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a command line built only from paths this tool made.
void tool(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) die("failed: " + command);
}

std::string digest(const fs::path& p) {
  auto d = sw::sha256_file(p);
  if (!d) die(d.error());
  return *d;
}

void copy_to(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

constexpr std::uint64_t kFixtureEntrySize = 10000000;  // the catalog reader's lower bound

}  // namespace

int main(int argc, char** argv) {
  fs::path work, app_data, cache;
  bool installed = false, gpu = false;
  std::string update_version;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--work") work = next();
    else if (a == "--app-data") app_data = next();
    else if (a == "--cache") cache = next();
    else if (a == "--installed") installed = true;
    else if (a == "--update") update_version = next();
    else if (a == "--gpu") gpu = true;
    else die("unknown argument " + a);
  }
  if (work.empty() || app_data.empty() || cache.empty()) die("--work, --app-data and --cache are required");
  const fs::path keys = work / "keys", root = work / "root";
  fs::create_directories(keys);
  fs::create_directories(root / "mirror");
  fs::create_directories(app_data / "catalog");

  // Per-run test CA, a server certificate for the release host and the mirror, and a minisign key pair.
  tool("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stillwend-e2e-ca -keyout " + q(keys / "ca.key") +
       " -out " + q(keys / "ca.pem"));
  std::ofstream(keys / "san.ext") << "subjectAltName=DNS:" << sw::release_host() << ",DNS:" << sw::mirror_host() << "\n";
  tool("openssl req -newkey rsa:2048 -nodes -subj /CN=" + std::string(sw::release_host()) + " -keyout " + q(keys / "srv.key") +
       " -out " + q(keys / "srv.csr"));
  tool("openssl x509 -req -in " + q(keys / "srv.csr") + " -CA " + q(keys / "ca.pem") + " -CAkey " + q(keys / "ca.key") +
       " -CAcreateserial -days 2 -extfile " + q(keys / "san.ext") + " -out " + q(keys / "srv.pem"));
  tool("minisign -G -W -f -p " + q(keys / "test.pub") + " -s " + q(keys / "test.key"));
  const std::string public_key = sw::test::read_text(keys / "test.pub");
  ::setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", public_key.c_str(), 1);

  const fs::path chat = sw::fixtures::ensure(Fixture::Chat, cache);
  const fs::path draft = sw::fixtures::ensure(Fixture::Draft, cache);
  const fs::path mmproj = sw::fixtures::ensure(Fixture::Mmproj, cache);
  const fs::path not_gguf = sw::fixtures::ensure(Fixture::NotGguf, cache);
  const std::string chat_sha = digest(chat), draft_sha = digest(draft), mmproj_sha = digest(mmproj);

  // This machine's plans, as the application computes them at start.
  sw::ProbeRoots roots;
  roots.ggml_has_gpu_device = gpu;
  const fs::path device_dir = work / "dev";
  if (gpu) {
    fs::create_directories(device_dir / "dri");
    std::ofstream(device_dir / "dri" / "renderD128");
    roots.dev = device_dir;
  }
  const auto hw = sw::probe_hardware(roots);
  const auto tier = sw::derive_tier(hw.total_ram_gb, hw.has_gpu_acceleration);
  const auto quality = sw::plan_for_hardware(hw, tier, sw::ModelMode::Quality);
  const auto fast = sw::plan_for_hardware(hw, tier, sw::ModelMode::Fast);

  std::map<std::string, std::string> digests;  // built-in id -> fixture digest
  std::map<std::string, fs::path> files;       // file name in the models directory -> fixture file
  for (const auto* plan : {&quality, &fast}) {
    digests[plan->primary.id] = chat_sha;
    files[plan->primary.filename] = chat;
    if (plan->draft) {
      digests[plan->draft->id] = draft_sha;
      files[plan->draft->filename] = draft;
    }
    if (plan->visionMmproj) {
      digests[plan->visionMmproj->id] = mmproj_sha;
      files[plan->visionMmproj->filename] = mmproj;
    }
  }
  std::string builtin_list;
  for (const auto& [id, sha] : digests) builtin_list += (builtin_list.empty() ? "" : ";") + id + "=" + sha;

  // The signed catalog: the plans' built-in entries under the fixture digests, then the vision model.
  Json models = Json::array();
  for (const auto& e : sw::builtin_catalog_entries()) {
    if (e.id != quality.primary.id && e.id != fast.primary.id) continue;
    Json j = sw::serialize_catalog_entry(e);
    j["expectedSha256"] = chat_sha;
    for (const char* companion : {"draft", "visionMmproj"})
      if (j[companion].is_object()) {
        const std::string id = j[companion]["id"];
        if (digests.contains(id)) j[companion]["expectedSha256"] = digests[id];
        else j[companion] = nullptr;  // a companion the plans do not use has no stand-in
      }
    models.push_back(std::move(j));
  }
  Json vision = sw::test::remote_entry("fixture-vision", chat_sha, kFixtureEntrySize);
  vision["displayName"] = "Fixture Vision";
  vision["minRamGb"] = 1;
  vision["requiresGpu"] = false;
  vision["category"] = "general";
  vision["draft"] = nullptr;
  Json projector = Json::object();
  projector["id"] = "fixture-vision-mmproj";
  projector["displayName"] = "Fixture Vision Projector";
  projector["filename"] = "fixture-vision-mmproj.gguf";
  projector["downloadUrl"] = "https://" + std::string(sw::release_host()) + "/stillwend/models/fixture-vision-mmproj.gguf";
  projector["officialDownloadUrl"] = nullptr;
  projector["expectedSizeBytes"] = kFixtureEntrySize;
  projector["expectedSha256"] = mmproj_sha;
  projector["optional"] = true;
  projector["license"] = "Apache-2.0";
  vision["visionMmproj"] = projector;
  models.push_back(vision);
  files["fixture-vision.gguf"] = chat;
  files["fixture-vision-mmproj.gguf"] = mmproj;

  const std::string doc = sw::test::catalog_doc(models).dump();
  std::ofstream(root / "catalog.json", std::ios::binary) << doc;
  tool("minisign -S -s " + q(keys / "test.key") + " -m " + q(root / "catalog.json") + " -x " + q(root / "catalog.json.sig") +
       " -t 'timestamp:1 file:catalog.json'");
  if (auto v = sw::verify_signed_catalog(doc, sw::test::read_text(root / "catalog.json.sig")); !v)
    die("the test catalog does not verify: " + v.error());
  copy_to(root / "catalog.json", app_data / "catalog" / "catalog.verified.json");
  copy_to(root / "catalog.json.sig", app_data / "catalog" / "catalog.verified.json.sig");

  // Model files on the release host (/stillwend/models/<name>), and in place when installed.
  for (const auto& [name, from] : files) {
    copy_to(from, root / name);
    if (installed) copy_to(from, app_data / "models" / name);
  }

  // An application directory to update (never the build's own), and optionally a signed newer release.
  const fs::path install_dir = work / "install";
  fs::create_directories(install_dir);
  std::ofstream(install_dir / "version.txt") << "0.1.0";
  if (!update_version.empty()) {
    const fs::path tree = work / "release-tree", pkg_dir = root / "stillwend";
    fs::create_directories(tree);
    fs::create_directories(pkg_dir);
    std::ofstream(tree / "version.txt") << update_version;
    const std::string pkg = "stillwend-" + update_version + ".tar.gz";
    tool("tar -czf " + q(pkg_dir / pkg) + " -C " + q(tree) + " .");
    tool("minisign -S -s " + q(keys / "test.key") + " -m " + q(pkg_dir / pkg) + " -x " + q(pkg_dir / (pkg + ".minisig")) +
         " -t 'version:" + update_version + "'");
    Json manifest = {{"version", update_version},
                     {"notes", "Fixture release " + update_version + "."},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms",
                      {{sw::kUpdatePlatformKey,
                        {{"url", "https://" + std::string(sw::release_host()) + "/stillwend/" + pkg},
                         {"signature", sw::test::read_text(pkg_dir / (pkg + ".minisig"))}}}}}};
    std::ofstream(pkg_dir / "latest.json") << manifest.dump();
  }

  Json out = Json::object();
  out["releaseHost"] = std::string(sw::release_host());
  out["mirrorHost"] = std::string(sw::mirror_host());
  out["root"] = root.string();
  out["cert"] = (keys / "srv.pem").string();
  out["key"] = (keys / "srv.key").string();
  out["caFile"] = (keys / "ca.pem").string();
  out["catalogPublicKey"] = public_key;
  out["builtinSha256"] = builtin_list;
  out["installDir"] = install_dir.string();
  out["tier"] = std::string(sw::tier_name(tier));
  out["deviceDir"] = gpu ? Json(device_dir.string()) : Json(nullptr);
  out["plan"] = {{"quality", quality.primary.id}, {"fast", fast.primary.id}, {"displayName", quality.primary.displayName},
                 {"filename", quality.primary.filename}};
  out["vision"] = {{"id", "fixture-vision"}, {"displayName", "Fixture Vision"}, {"filename", "fixture-vision.gguf"},
                   {"projectorFilename", "fixture-vision-mmproj.gguf"}};
  out["fixtures"] = {{"chat", chat.string()}, {"mmproj", mmproj.string()}, {"draft", draft.string()},
                     {"notGguf", not_gguf.string()}, {"chatSha256", chat_sha}};
  std::cout << out.dump() << "\n";
  return 0;
}
