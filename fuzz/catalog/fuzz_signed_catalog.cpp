// The signed catalog: the payload is the input, signed genuinely under the (pinned) fuzz key.
// With a genuine signature the verifier accepts exactly what the reader and the content checks accept,
// and gives the same catalog; a signature of any other payload is always refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/signed_catalog.h"
#include "minisign_signer.h"

namespace {
const fuzzsign::Signer& signer() {
  static const fuzzsign::Signer s;
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsign::pin_fuzz_key(signer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto doc = sw::read_signed_model_catalog(payload);
  const bool acceptable = !payload.empty() && payload.size() <= sw::kCatalogCap && doc && sw::validate_catalog(*doc);
  auto verified = sw::verify_signed_catalog(payload, signer().signature_file(payload));
  if (verified.has_value() != acceptable) __builtin_trap();
  if (verified && (verified->catalogVersion != doc->catalogVersion || verified->publishedAt != doc->publishedAt ||
                   verified->models != doc->models))
    __builtin_trap();
  const std::string other = std::string(payload) + " ";
  if (sw::verify_signed_catalog(payload, signer().signature_file(other))) __builtin_trap();
  return 0;
}
