// Transcribes a file of 16 kHz samples with a Whisper model and writes what every stage computed, for
// the independent reference (whisper_reference.py) to compare:
//   whisper_trace_tool <tiny_en|distil_small_en> <config.json> <weights> <tokenizer.json> <samples.f32> <outdir>
// Files in outdir: mel.f32, seg<i>.features.f32, seg<i>.logits.f32 (steps × vocabulary), seg<i>.tokens.u32,
// seg<i>.text, transcript.txt, or error.txt when the call failed.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "voice/whisper_model.h"
#include "voice/whisper_transcribe.h"

namespace {

// Dumps the elements as raw bytes in the host's byte order, with no header, so the reader must
// already know the element type and the shape. An empty vector leaves an empty file.
template <class T>
void write_values(const std::filesystem::path& p, const std::vector<T>& v) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: whisper_trace_tool <profile> <config> <weights> <tokenizer> <samples.f32> <outdir>\n";
    return 2;
  }
  const std::string profile_name = argv[1];
  // Any name other than tiny_en selects the distil profile; the name is not checked further.
  auto profile = profile_name == "tiny_en" ? sw::VoiceProfile::TinyEn : sw::VoiceProfile::DistilSmallEn;
  std::ifstream cfg(argv[2]);
  std::stringstream config;
  config << cfg.rdbuf();
  std::ifstream in(argv[5], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The integer division drops an incomplete last sample: 10 bytes give 2 floats, and the copy
  // below takes 8 bytes, so it stays inside the buffer.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  const std::filesystem::path out = argv[6];
  std::filesystem::create_directories(out);
  auto model = sw::load_whisper_model_with_config(profile, config.str(), argv[3], argv[4]);
  if (!model) {
    write_text(out / "error.txt", model.error());
    std::cerr << model.error() << "\n";
    return 1;
  }
  // Nothing sets this flag, so the call runs until it finishes or fails.
  std::atomic<bool> stop{false};
  sw::WhisperTrace trace;
  // The trace is filled beside the returned text. It is written out only after success; a failure
  // leaves error.txt and exit code 1, while wrong usage gives 2.
  auto text = sw::transcribe_samples_traced(**model, samples, stop, &trace);
  if (!text) {
    write_text(out / "error.txt", text.error());
    std::cerr << text.error() << "\n";
    return 1;
  }
  write_values(out / "mel.f32", trace.mel);
  for (std::size_t i = 0; i < trace.segments.size(); ++i) {
    const auto& s = trace.segments[i];
    const std::string p = "seg" + std::to_string(i);
    write_values(out / (p + ".features.f32"), s.features);
    // The steps are joined row after row into one flat array. With 3 steps of 50 values the file
    // holds 150 floats and the last step starts at index 100, so the reader can reshape it by the
    // vocabulary size.
    std::vector<float> logits;
    for (const auto& step : s.logits) logits.insert(logits.end(), step.begin(), step.end());
    write_values(out / (p + ".logits.f32"), logits);
    write_values(out / (p + ".tokens.u32"), s.tokens);
    write_text(out / (p + ".text"), s.text);
  }
  write_text(out / "transcript.txt", *text);
  return 0;
}
