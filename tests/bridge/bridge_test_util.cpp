/*
 * Builds the inputs of the bridge tests and runs the bridge on them. Model files are made on
 * demand in a directory private to the process, and their paths go into load options. Handle turns
 * those into a loaded bridge, and generate passes messages and images to it, recording what the
 * callback receives in a GenRun. The image builders write their bytes by hand.
 */
#include "bridge_test_util.h"

#include <unistd.h>

#include <mutex>

namespace bt {

std::vector<Msg> long_conversation() {
  std::vector<Msg> conversation = {{"system", "You are terse."}};
  for (int i = 0; i < 40; ++i) {
    conversation.push_back({"user", "Question " + std::to_string(i) + ": where does the river go after the bridge?"});
    conversation.push_back({"assistant", "Answer " + std::to_string(i) + ": it keeps its slow course to the sea."});
  }
  conversation.push_back({"user", "Say hello."});
  return conversation;
}

namespace {
const std::filesystem::path& fixture_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("stillwend-bridge-fixtures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    // Runs at normal process exit. The lambda builds the path again because atexit takes a plain
    // function pointer, which rules out captures; the error_code overload keeps a failed removal
    // from throwing there.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("stillwend-bridge-fixtures-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}
// Held across each ensure call, so threads asking for files in the shared directory take turns.
std::mutex fixture_mu;
}  // namespace

std::string fixture(Fixture f) {
  std::lock_guard l(fixture_mu);
  return sw::fixtures::ensure(f, fixture_dir()).string();
}

std::string family_model(sw::fixtures::Family f) {
  std::lock_guard l(fixture_mu);
  return sw::fixtures::ensure_family(f, fixture_dir()).string();
}

Handle::Handle(const LoadOptions& o) {
  llama_bridge_load_params p{};
  // The path pointers borrow from o's strings, which outlive the load call below.
  p.model_path = o.model.c_str();
  p.mmproj_path = o.mmproj.empty() ? nullptr : o.mmproj.c_str();
  p.draft_path = o.draft.empty() ? nullptr : o.draft.c_str();
  p.n_ctx = o.n_ctx;
  p.n_batch = o.n_batch;
  p.n_ubatch = o.n_ubatch;
  p.n_gpu_layers = o.n_gpu_layers;
  p.n_threads = o.n_threads;
  p.fit_margin_mib = o.fit_margin_mib;
  p.n_draft = o.n_draft;
  p.flash_attn = 1;
  p.kv_cache_q8 = 0;
  char buf[1024];
  buf[0] = 'x';
  h = llama_bridge_load(&p, buf, sizeof buf);
  if (!h) err = buf;
}

namespace {
struct Sink {
  GenRun* run;
  int stop_after;
};
bool on_token(const char* text, size_t len, bool thinking, void* user) {
  auto* s = static_cast<Sink*>(user);
  if (thinking) {
    ++s->run->heartbeats;
    return true;
  }
  s->run->deltas.emplace_back(text, len);
  s->run->answer.append(text, len);
  // The delta is recorded before the check, so a limit of 2 keeps two deltas and answers false on
  // the second. A limit of 0 still lets one through.
  return s->stop_after < 0 || static_cast<int>(s->run->deltas.size()) < s->stop_after;
}
}  // namespace

GenRun generate(llama_bridge* h, const std::vector<Msg>& msgs, const RunOptions& o) {
  GenRun r;
  std::vector<llama_bridge_message> m;
  // Only pointers are stored here, so msgs and o.images must stay unchanged until the call
  // returns.
  for (const auto& x : msgs) m.push_back({x.role.c_str(), x.content.c_str()});
  std::vector<llama_bridge_image> imgs;
  for (const auto& i : o.images) imgs.push_back({i.data(), i.size()});
  Sink sink{&r, o.stop_after_deltas};
  char err[1024] = "";
  r.rc = llama_bridge_generate(h, m.data(), m.size(), imgs.empty() ? nullptr : imgs.data(), imgs.size(), o.level,
                               o.max_tokens, o.temperature, on_token, &sink, o.cancel, &r.stats, err, sizeof err);
  r.err = err;
  return r;
}

std::vector<uint8_t> make_bmp(int w, int h) {
  // Rows are padded to a multiple of 4 bytes: w = 5 needs 15 bytes and gets 16.
  const int row = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + static_cast<uint32_t>(row * h);
  std::vector<uint8_t> b(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  for (size_t i = 54; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

std::vector<uint8_t> make_png_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  auto put32 = [&](uint32_t v) {
    // PNG integers are big-endian, unlike BMP's: 8193 becomes 00 00 20 01.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(w);
  put32(h);
  // With width and height, these five bytes fill the 13 declared for IHDR.
  b.insert(b.end(), {8, 2, 0, 0, 0});
  put32(0);  // CRC (not checked by the header reader)
  // A short IDAT so the header reader reaches the image data; it does not decode.
  b.insert(b.end(), {0, 0, 0, 4, 'I', 'D', 'A', 'T', 0x78, 0x9c, 0xff, 0xff});
  put32(0);
  return b;
}

}  // namespace bt
