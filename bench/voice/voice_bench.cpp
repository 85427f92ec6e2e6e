// Times what dictation costs and prints the figures as one JSON line. Driven by run.sh, which times the
// independent reference on the same inputs in the same run.
//   voice_bench tokenizer <tokenizer.json> [repeats]       load the tokenizer, best of the repeats
//   voice_bench transcribe <tiny_en|distil_small_en> <config.json> <weights> <tokenizer.json> <samples.f32> <threads>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "voice/tokenizer_json.h"
#include "voice/whisper_model.h"
#include "voice/whisper_transcribe.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "tokenizer") == 0) {
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    double best = 1e30;
    std::size_t entries = 0;
    for (int i = 0; i < repeats; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto t = sw::WhisperTokenizer::from_file(argv[2]);
      best = std::min(best, since(t0));
      if (!t) return std::cerr << t.error() << "\n", 1;
      entries = t->size();
    }
    std::cout << "{\"entries\": " << entries << ", \"seconds\": " << best << "}\n";
    return 0;
  }
  if (argc == 8 && std::strcmp(argv[1], "transcribe") == 0) {
    auto profile = std::strcmp(argv[2], "tiny_en") == 0 ? sw::VoiceProfile::TinyEn : sw::VoiceProfile::DistilSmallEn;
    std::ifstream cfg(argv[3]);
    std::stringstream config;
    config << cfg.rdbuf();
    std::ifstream in(argv[6], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    auto t0 = std::chrono::steady_clock::now();
    auto model = sw::load_whisper_model_with_config(profile, config.str(), argv[4], argv[5]);
    if (!model) return std::cerr << model.error() << "\n", 1;
    const double load = since(t0);
    // "E" or "E,D": encoder threads, decoder threads (default: as the application chooses for the decoder)
    const std::string spec = argv[7];
    const auto comma = spec.find(',');
    const int enc = std::atoi(spec.substr(0, comma).c_str());
    const int dec = comma == std::string::npos ? sw::whisper_threads(**model).second : std::atoi(spec.substr(comma + 1).c_str());
    sw::whisper_set_threads(**model, enc, dec);
    std::atomic<bool> stop{false};
    t0 = std::chrono::steady_clock::now();
    // Traced, which times the encoder passes in the same run; its copies of the logits (a vocabulary's
    // worth of floats a step) are a few milliseconds of the total.
    sw::WhisperTrace trace;
    auto text = sw::transcribe_samples_traced(**model, samples, stop, &trace);
    const double seconds = since(t0);
    if (!text) return std::cerr << text.error() << "\n", 1;
    double encoder = 0, encoder_cpu = 0;
    std::size_t tokens = 0;
    int used = 0;
    for (const auto& s : trace.segments) {
      encoder += s.encoder_seconds;
      encoder_cpu += s.encoder_cpu_seconds;
      used = std::max(used, s.encoder_threads);
      tokens += s.tokens.size() - std::min<std::size_t>(s.tokens.size(), 2);  // after the two-token prompt
    }
    const auto [te, td] = sw::whisper_threads(**model);
    std::cout << "{\"load\": " << load << ", \"seconds\": " << seconds << ", \"encoder\": " << encoder
              << ", \"encoder_cpu\": " << encoder_cpu << ", \"tokens\": " << tokens << ", \"threads\": \"" << te << "," << td << "\", \"encoder_threads_used\": " << used << ", \"text\": " << json_string(*text)
              << "}\n";
    return 0;
  }
  std::cerr << "usage: voice_bench tokenizer FILE [repeats] | transcribe PROFILE CONFIG WEIGHTS TOKENIZER SAMPLES THREADS\n";
  return 2;
}
