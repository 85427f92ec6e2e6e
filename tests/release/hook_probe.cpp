// Prints what the environment-driven test settings would change in this build: the catalog key in
// force, the digests of the built-in and voice files, the folder the updater would replace, and
// whether a request to `host` (a name that resolves nowhere) reaches the server the environment maps
// it to. The release-build test runs it with and without those variables.
#include <cstdio>
#include <string>

#include "update/update.h"
#include "catalog/catalog.h"
#include "catalog/signed_catalog.h"
#include "net/http_client.h"
#include "voice/voice_files.h"

int main(int argc, char** argv) {
  using namespace sw;
  if (argc != 2) {
    std::fprintf(stderr, "usage: stillwend-hook-probe <host>\n");
    return 2;
  }
  std::printf("catalog key: %s\n", pinned_catalog_public_key().c_str());
  for (const auto& e : builtin_catalog_entries()) std::printf("digest %s: %s\n", e.id.c_str(), e.expectedSha256.c_str());
  auto voice = voice_model_file_spec(VoiceProfile{});
  std::printf("voice digest %s: %s\n", voice.id.c_str(), voice.expectedSha256.value_or("(none)").c_str());
  std::printf("update folder: %s\n", default_updater_config().install_dir.c_str());
  HttpOptions o;
  with_app_user_agent(o);
  o.connect_timeout_ms = 5000;
  o.total_timeout_ms = 10000;
  auto client = HttpClient::build(std::move(o));
  if (!client) return 1;
  long status = 0;
  auto r = client->get("https://" + std::string(argv[1]) + "/stillwend/latest.json", {}, nullptr,
                       [&](const HttpResponseHead& h) { status = h.status; return true; },
                       [](const char*, std::size_t) { return true; });
  std::printf("request: %s\n", r ? ("answered " + std::to_string(status)).c_str() : "no answer");
  return 0;
}
