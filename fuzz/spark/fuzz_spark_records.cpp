// The appliance's answers and the pairing file as read by the desktop. The first byte picks the
// reader; the rest is the input. Properties: no reader crashes or hangs; an accepted attestation can
// be checked without crashing; an accepted address's normal form is accepted again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "spark/attestation.h"
#include "spark/pairing.h"
#include "spark/state.h"
#include "spark/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto a = sw::parse_signed_attestation(text))
        (void)sw::check_attestation_at(*a, a->payload.runner_ed25519_pub_b64, a->payload.challenge_nonce.value_or(""),
                                       a->payload.issued_at_epoch_secs);
      break;
    case 1:
      if (auto c = sw::parse_pair_challenge(text)) (void)sw::check_attestation_at(c->attestation, std::nullopt, "", 0);
      break;
    case 2:
      (void)sw::parse_pair_response(text);
      break;
    case 3:
      if (auto url = sw::validate_appliance_url(text)) {
        auto again = sw::validate_appliance_url(*url);
        if (!again || *again != *url) std::abort();
      }
      break;
    case 4:
      (void)sw::parse_paired_config(text);
      break;
  }
  return 0;
}
