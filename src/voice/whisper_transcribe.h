// Pieces of Whisper transcription that are plain arithmetic: the log-mel spectrogram, the segment
// plan, the greedy choice and the repetition guard (transcribe_samples itself: voice/whisper_loader.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace sw {

struct MelFrames {
  std::size_t total = 0;    // F: frames including the appended silence
  std::size_t content = 0;  // C: frames that hold the recording
};
MelFrames whisper_mel_frames(std::size_t samples);
// Starts and lengths of the segments of a spectrogram of `f` frames.
std::vector<std::pair<std::size_t, std::size_t>> whisper_segments(const MelFrames& f);

// B × F values, filter-major (filter m at frame i at m × F + i), normalised as Whisper does.
std::vector<float> whisper_log_mel(std::span<const float> samples, std::span<const float> filters, std::uint32_t bins);

// Index of the largest value in IEEE 754 total order; the highest index among equal ones.
std::size_t whisper_argmax(std::span<const float> logits);
// True when the tokens after the prompt end in four equal blocks of 1 to 6 tokens.
bool whisper_repeats(std::span<const std::uint32_t> generated);

// What a transcription computed on its way, for comparing it with an independent implementation.
struct WhisperTrace {
  std::vector<float> mel;  // the whole spectrogram, filter-major
  struct Segment {
    std::vector<float> features;             // the encoder's output, position-major [positions][d_model]
    std::vector<std::vector<float>> logits;  // per decoding step, with the suppress mask added
    std::vector<std::uint32_t> tokens;       // the final sequence, prompt included
    std::string text;                        // the segment's trimmed text
    double encoder_seconds = 0;              // wall time of the encoder pass
    double encoder_cpu_seconds = 0;          // CPU time of the process over the pass (all its threads)
    int encoder_threads = 0;                 // the threads it ran on
  };
  std::vector<Segment> segments;
};

struct WhisperModel;
Result<std::string> transcribe_samples_traced(const WhisperModel& model, std::span<const float> samples, const std::atomic<bool>& stop,
                                              WhisperTrace* trace);
// Threads the encoder and the decoder run on (the spectrogram has its own workers); a model starts
// with whisper_default_threads() for the encoder and one for the decoder.
int whisper_default_threads();
void whisper_set_threads(WhisperModel& model, int encoder, int decoder);
std::pair<int, int> whisper_threads(const WhisperModel& model);

}  // namespace sw
