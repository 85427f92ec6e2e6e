// Minisign parsing and verification with hostile files. The first byte picks the role of the rest:
// a signature file, a public key file, or the transport form (base64 or text) of a signature.
// A file that verifies for one payload never verifies for another.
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
constexpr std::string_view kPayload = "{\"schemaVersion\":1}";
constexpr std::string_view kOther = "{\"schemaVersion\":2}";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsign::pin_fuzz_key(signer());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string pk = signer().public_key_file();
  static const std::string sig = signer().signature_file(kPayload);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (sw::minisign_verify(pk, rest, kPayload) && sw::minisign_verify(pk, rest, kOther)) __builtin_trap();
      break;
    case 1:
      if (sw::minisign_verify(rest, sig, kPayload) && sw::minisign_verify(rest, sig, kOther)) __builtin_trap();
      break;
    default:
      if (auto text = sw::decode_minisign_text(rest)) {
        if (sw::minisign_verify(pk, *text, kPayload) && sw::minisign_verify(pk, *text, kOther)) __builtin_trap();
      }
      // The whole path the refresh takes; the payload is not a valid catalog, so it must be refused.
      if (sw::verify_signed_catalog(kPayload, rest)) __builtin_trap();
      break;
  }
  return 0;
}
