// The settings file reader: no crash or UB on any text, and whatever it accepts, written back and read
// again, gives the same switches (the written form is always readable).
#include <cstdint>
#include <string_view>

#include "privacy/privacy_controls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sw::parse_privacy_settings(text);
  if (!parsed) return 0;
  const std::string written = sw::serialize_privacy_settings(*parsed);
  auto again = sw::parse_privacy_settings(written);
  if (!again || again->air_gap != parsed->air_gap || again->screen_shield != parsed->screen_shield) __builtin_trap();
  if (sw::serialize_privacy_settings(*again) != written) __builtin_trap();
  return 0;
}
