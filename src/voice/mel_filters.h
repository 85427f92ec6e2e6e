// The mel filter bank of Whisper's log-mel spectrogram: triangular filters on the Slaney mel scale
// with Slaney area normalisation, for 16 kHz audio and a 400-point transform (bins 0 to 200).
#pragma once
#include <cstdint>
#include <vector>

namespace sw {

inline constexpr int kMelBins = 201;

// n × 201 weights, filter i at positions i × 201 to i × 201 + 200.
std::vector<float> whisper_mel_filters(std::uint32_t n);

}  // namespace sw
