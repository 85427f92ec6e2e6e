/*
 * Lays n + 2 edges evenly on the mel scale from 0 to 8000 Hz and turns them back into Hz, then
 * gives each transform bin a weight from the triangle that three neighbouring edges span.
 */
#include "voice/mel_filters.h"

#include <algorithm>
#include <cmath>

namespace sw {

std::vector<float> whisper_mel_filters(std::uint32_t n) {
  constexpr double kTopMel = 45.245640471924965;      // 8000 Hz on the Slaney scale
  constexpr double kLinearTop = 14.999999999999998;   // 1000 Hz on that scale
  constexpr double kLogStep = 0.06875177742094912;    // ln(6.4) / 27
  constexpr double kHzPerMel = 66.66666666666667;     // 200 / 3
  constexpr double kFloor = 1e-12;
  std::vector<double> hz(n + 2);
  for (std::uint32_t k = 0; k < n + 2; ++k) {
    double m = static_cast<double>(k) / static_cast<double>(n + 1) * kTopMel;
    hz[k] = m >= kLinearTop ? 1000.0 * std::exp((m - kLinearTop) * kLogStep) : m * kHzPerMel;
  }
  std::vector<float> w(static_cast<std::size_t>(n) * kMelBins, 0.0f);
  for (std::uint32_t i = 0; i < n; ++i) {
    double lo = hz[i], mid = hz[i + 1], hi = hz[i + 2];
    // A height of 2 / (hi - lo) gives the triangle an area of 1 in Hz. kFloor keeps the divisions
    // defined if edges coincide.
    double scale = 2.0 / std::max(hi - lo, kFloor);
    for (int j = 0; j < kMelBins; ++j) {
      // Bins lie 16000 / 400 = 40 Hz apart, so bin 200 is 8000 Hz.
      double b = j * 40.0;
      double rising = (b - lo) / std::max(mid - lo, kFloor);
      double falling = (hi - b) / std::max(hi - mid, kFloor);
      w[static_cast<std::size_t>(i) * kMelBins + j] = static_cast<float>(scale * std::max(std::min(rising, falling), 0.0));
    }
  }
  return w;
}

}  // namespace sw
