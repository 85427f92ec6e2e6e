// g++ 12 reports asio's coroutine frame allocator as a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "downloader/download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>

#include <openssl/evp.h>

#include "catalog/active_catalog.h"
#include "catalog/integrity.h"
#include "privacy/network_guard.h"
#include "util/hex.h"
#include "util/trim.h"
#include "util/write_all.h"

namespace sw {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Clamps instead of wrapping, so a huge size reported by a server can't turn into a small sum and
// pass a limit check.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// The error_code overload doesn't throw, so a file that is already gone, or can't be removed,
// never interrupts the caller's own error path.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

DownloadProgress make_download_progress(const ModelFileSpec& s, std::uint64_t downloaded, std::uint64_t total,
                                        std::string phase, std::optional<std::string> message, double speed) {
  DownloadProgress p;
  p.fileId = s.id;
  p.displayName = s.displayName;
  p.filename = s.filename;
  p.downloadedBytes = downloaded;
  p.totalBytes = total;
  // An unknown total shows 0 percent instead of dividing by zero, and a file longer than announced
  // stays at 100: 1050 of 1000 bytes gives 100, not 105.
  p.percent = total == 0 ? 0.0 : std::min(100.0, static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
  p.speedBytesPerSec = speed;
  p.phase = std::move(phase);
  p.message = std::move(message);
  return p;
}

Json to_json(const DownloadProgress& p) {
  Json j = Json::object();
  j["fileId"] = p.fileId;
  j["displayName"] = p.displayName;
  j["filename"] = p.filename;
  j["downloadedBytes"] = p.downloadedBytes;
  j["totalBytes"] = p.totalBytes;
  j["percent"] = p.percent;
  j["speedBytesPerSec"] = p.speedBytesPerSec;
  j["phase"] = p.phase;
  // The key is written even without a message, as null, so the object has the same keys in every
  // event.
  j["message"] = p.message ? Json(*p.message) : Json(nullptr);
  return j;
}

// With `drop_errors` set, only the "error" phase is withheld; progress, pause and completion still
// reach the page.
void ProgressSink::operator()(AppHandle& app, const DownloadProgress& p) const {
  if (drop_errors && p.phase == "error") return;
  app.emit(event, to_json(p));
}

ProgressSink emit_model_download_progress() { return {"model-download-progress", false}; }
// The draft reports under the same event name as the main model. Its errors are dropped because a
// missing draft doesn't fail the download as a whole.
ProgressSink emit_draft_download_progress() { return {"model-download-progress", true}; }

Status ensure_free_space(const std::filesystem::path& dir, std::uint64_t needed, std::string_view name) {
  // This is a check ahead of time, not a reservation: other programs can still fill the disk, and
  // then the write error in on_chunk() ends the transfer.
  if (needed == 0) return {};
  std::error_code ec;
  auto target = std::filesystem::canonical(dir, ec);
  // canonical() fails when the directory doesn't exist; the path is then tried as given.
  if (ec) target = dir;
  // The headroom is 512 MiB on top of the missing bytes: a file that still needs 4 GiB requires
  // 4.5 GiB.
  std::uint64_t required = sat_add(needed, 536870912ull);
  struct statvfs vfs{};
  // The volume holding the directory (statvfs answers for the mount that contains the path).
  if (::statvfs(target.c_str(), &vfs) != 0) return {};
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. When statvfs itself
  // fails, the check above passes and the download goes on.
  std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  if (available < required) {
    constexpr double gib = 1073741824.0;
    return fail("Not enough free disk space for " + std::string(name) + ": needs ~" +
                one_decimal(static_cast<double>(required) / gib) + " GiB (including 0.5 GiB headroom), but only " +
                one_decimal(static_cast<double>(available) / gib) + " GiB is available.");
  }
  return {};
}

std::optional<std::string> model_download_redirect_policy(const std::vector<std::string>& visited, const std::string& next) {
  // Returns the refusal text, or nothing to let the redirect through. Nine visited entries still
  // pass; a tenth ends the chain.
  if (visited.size() > 9) return "Too many redirects while downloading model.";
  auto scheme = url_scheme(next);
  if (!scheme || *scheme != "https") return "Refused non-HTTPS redirect during model download.";
  // A URL without a readable host is refused just like a private one. The test looks at the host
  // of this hop only, so it has to run for every redirect.
  auto host = url_host(next);
  if (!host || is_forbidden_host(*host)) return "Refused redirect to private or loopback host during model download.";
  return std::nullopt;
}

// These options carry no connection guard yet; run_model_download() adds its own before the client
// is built.
HttpOptions download_client_options() {
  HttpOptions o;
  with_app_user_agent(o);
  o.connect_timeout_ms = 30000;
  o.idle_timeout_ms = 60000;
  o.min_bytes_per_sec = 1024;
  o.total_timeout_ms = 0;
  o.follow_redirects = true;
  o.redirect_policy = model_download_redirect_policy;
  return o;
}

Result<HttpClient> build_download_client(HttpOptions options) {
  auto c = HttpClient::build(std::move(options));
  if (!c) return fail("Failed to create HTTP client: " + c.error());
  return c;
}

namespace {
// Accepts digits only, after trimming and at most one leading '+'. An empty text, a lone "+", a
// sign or letter further on and a value beyond 64 bits all give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim_if(s, is_http_space);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` never wraps. For 18446744073709551615 the last digit 5
    // still passes, since (max - 5) / 10 equals the value so far; a last digit 6 would be refused.
    if (v > (kMaxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_content_range(const HttpResponseHead& head) {
  auto value = head.header("content-range");
  if (!value) return std::nullopt;
  // Control characters other than tab, and bytes outside ASCII, make the whole header count as
  // unreadable.
  for (char c : *value)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return std::nullopt;
  std::string_view v = *value;
  v = trim_if(v, is_http_space);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto range = v.substr(0, slash);
  auto total = v.substr(slash + 1);
  total = trim_if(total, is_http_space);
  auto dash = range.find('-');
  // Without a dash, find() gives npos and the whole range text is read as the start.
  auto start = parse_u64(range.substr(0, dash));
  if (!start) return std::nullopt;
  if (total == "*") return std::make_pair(*start, std::optional<std::uint64_t>{});
  auto t = parse_u64(total);
  if (!t) return std::nullopt;
  return std::make_pair(*start, std::optional<std::uint64_t>(*t));
}

namespace {
// The total of a 416 answer's "bytes */N", or nothing when the header is absent or another form.
std::optional<std::uint64_t> unsatisfied_range_total(const HttpResponseHead& head) {
  auto value = head.header("content-range");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  v = trim_front_if(v, is_http_space);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  v = trim_front_if(v, is_http_space);
  if (!v.starts_with("*/")) return std::nullopt;
  return parse_u64(v.substr(2));
}
}  // namespace

namespace {

// What the blocking transfer hands back to the coroutine.
struct TransferResult {
  // Verify means a body was received to its end; VerifyResumed means the server confirmed that the
  // part was already whole, so no bytes came. Both still need the hash check before the file gets
  // its final name.
  enum class Kind { Failed, Verify, VerifyResumed } kind = Kind::Failed;
  std::string error;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> digest;  // computed while writing when the file was written from byte 0
};

// One request (primary or mirror) and its body, on a blocking thread.
struct Attempt {
  // Restart: a 416 whose stated total is not the partial file's size; the part is not trusted.
  enum class Outcome { SendError, Paused, BadStatus, Done416, Restart, Body, Failed } outcome = Outcome::Failed;
  std::string text;
  long status = 0;
};

// Runs on one blocking thread and is used for a single run(). The client calls on_head() and then
// on_chunk(), which keep their state in the members; attempt() turns that state and the client's
// error into an outcome, and run() turns the outcome into a result. The app, client, spec and sink
// are held by reference, so the caller has to keep them alive during the run.
class Transfer {
 public:
  Transfer(AppHandle& app, const HttpClient& client, const ModelFileSpec& spec, const std::filesystem::path& part,
           std::uint64_t offset, std::optional<std::uint64_t> cap, const std::atomic<bool>* cancel, const ProgressSink& sink)
      : app_(app), client_(client), spec_(spec), part_(part), offset_(offset), cap_(cap), cancel_(cancel), sink_(sink) {}

  // Also covers an exception that leaves run() in the middle of a body: the descriptor and the
  // hash context are still released.
  ~Transfer() {
    close_file();
    if (sha_) EVP_MD_CTX_free(sha_);
  }

  TransferResult run() {
    const std::uint64_t E = spec_.expectedSizeBytes;
    auto first = attempt_or_restart(spec_.downloadUrl);
    // The mirror is asked only if the first address gave no usable answer. Once a body has begun,
    // a failure ends the run and leaves the choice of a retry to the user.
    if (first.outcome == Attempt::Outcome::SendError || first.outcome == Attempt::Outcome::BadStatus) {
      bool mirror = spec_.officialDownloadUrl && !spec_.officialDownloadUrl->empty() && *spec_.officialDownloadUrl != spec_.downloadUrl;
      // The mirror resumes from the current `offset_`, which is 0 if the first address already
      // made the part be discarded.
      if (mirror) first = attempt_or_restart(*spec_.officialDownloadUrl);
    }
    switch (first.outcome) {
      case Attempt::Outcome::Paused:
        emit(offset_paused_downloaded(), offset_paused_total(), "cancelled", "Download paused \u2014 resume anytime");
        return failed(kPausedByUser);
      case Attempt::Outcome::SendError:
        emit(offset_, E, "error", first.text);
        return failed(first.text);
      case Attempt::Outcome::BadStatus: {
        std::string t = "Download failed for " + spec_.displayName + " with HTTP status " + status_text(first.status);
        emit(offset_, E, "error", t);
        return failed(t);
      }
      case Attempt::Outcome::Done416: {
        TransferResult r;
        r.kind = TransferResult::Kind::VerifyResumed;
        // on_head() accepted the 416 only because the stated total equals `offset_`, so the part's
        // size serves as both numbers.
        r.downloaded = r.total = offset_;
        return r;
      }
      case Attempt::Outcome::Failed:
      case Attempt::Outcome::Restart:
        return failed(first.text);
      case Attempt::Outcome::Body: {
        TransferResult r;
        r.kind = TransferResult::Kind::Verify;
        r.downloaded = downloaded_;
        // The total can be 0 when no size was known, or less than what arrived; the larger number
        // keeps the final event from showing more bytes than the total.
        r.total = std::max(total_, downloaded_);
        // A resumed file has no digest here, because its earlier bytes never passed through this
        // hash; verification then gets no precomputed value.
        if (sha_ && hashing_) {
          unsigned char md[32];
          unsigned int len = 0;
          EVP_DigestFinal_ex(sha_, md, &len);
          r.digest = to_hex(std::span<const std::uint8_t>(md, len));
        }
        return r;
      }
    }
    return failed("unreachable");
  }

 private:
  AppHandle& app_;
  const HttpClient& client_;
  const ModelFileSpec& spec_;
  std::filesystem::path part_;
  // Bytes already in the part when a request starts; 0 asks for the whole file.
  std::uint64_t offset_;
  std::optional<std::uint64_t> cap_;
  const std::atomic<bool>* cancel_;
  const ProgressSink& sink_;

  int fd_ = -1;
  // Stays true after close_file(): it records that a body was accepted, so `downloaded_` and
  // `total_` hold real values.
  bool opened_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  // Leaves out the bytes of earlier runs, so a resumed download doesn't show an inflated speed.
  std::uint64_t attempt_bytes_ = 0;
  std::chrono::steady_clock::time_point started_, last_record_;
  EVP_MD_CTX* sha_ = nullptr;
  // True only while the body is being written from byte 0.
  bool hashing_ = false;
  std::optional<std::string> stop_error_;  // set by the callbacks when they end the transfer

  // A pause can come before any answer has arrived. The counters are then still unset, and the
  // part's size and the expected size are shown instead.
  std::uint64_t offset_paused_downloaded() const { return opened_ ? downloaded_ : offset_; }
  std::uint64_t offset_paused_total() const { return opened_ ? total_ : spec_.expectedSizeBytes; }

  void emit(std::uint64_t d, std::uint64_t t, const char* phase, std::optional<std::string> msg, double speed = 0) {
    sink_(app_, make_download_progress(spec_, d, t, phase, std::move(msg), speed));
  }
  TransferResult failed(std::string t) {
    TransferResult r;
    r.error = std::move(t);
    return r;
  }
  // May be called repeatedly: the descriptor is reset to -1, so the destructor doesn't close a
  // number that may by then belong to another file.
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool open_part(int flags, const char* error_prefix) {
    // The caller's flag decides what happens to the old bytes: O_TRUNC drops them, O_APPEND
    // continues after them.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd_ < 0) {
      stop_error_ = std::string(error_prefix) + os_error_text(errno);
      return false;
    }
    opened_ = true;
    return true;
  }

  // Has to run after `downloaded_` is set for this answer. SHA-256 needs the bytes in order from
  // the first one, so a resumed body can't be hashed on the way.
  void start_hash_if_fresh() {
    hashing_ = downloaded_ == 0;
    if (hashing_) {
      if (!sha_) sha_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
    }
  }

  // Decides from the status where the body belongs in the part. Returning false stops the
  // transfer; the reason is then either in the attempt's outcome or in `stop_error_`, which
  // attempt() reads afterwards.
  bool on_head(const HttpResponseHead& h, Attempt& a) {
    const std::uint64_t E = spec_.expectedSizeBytes;
    a.status = h.status;
    auto cl = h.content_length;
    if (h.status == 200) {
      // A 200 carries the whole file even if a range was asked for, so the part is emptied;
      // appending would put a second beginning after the old bytes.
      total_ = cl.value_or(E);
      if (!open_part(O_TRUNC, "Failed to create download file: ")) return false;
      downloaded_ = 0;
    } else if (h.status == 416 && offset_ > 0) {
      // "Nothing left to send" is believed only when the server names the part's own size as the
      // file's total; anything else says nothing about the part's bytes.
      auto stated = unsatisfied_range_total(h);
      a.outcome = stated && *stated == offset_ ? Attempt::Outcome::Done416 : Attempt::Outcome::Restart;
      return false;
    } else if (h.status == 206) {
      auto cr = parse_content_range(h);
      // A 206 without a readable range is taken to continue at the requested offset. The content
      // length covers the remainder only: offset 300 and length 700 make a total of 1000.
      if (!cr) {
        total_ = cl ? sat_add(offset_, *cl) : E;
        if (!open_part(O_APPEND, "Failed to open partial file: ")) return false;
        downloaded_ = offset_;
      } else if (cr->first == offset_) {
        // The stated total comes first, then offset plus length, then the expected size.
        total_ = cr->second ? *cr->second : cl ? sat_add(offset_, *cl) : E;
        if (!open_part(O_APPEND, "Failed to open partial file: ")) return false;
        downloaded_ = offset_;
      } else if (cr->first == 0) {
        // The server started over despite the requested offset. The body is the whole file, so the
        // part is emptied and the length is not added to the offset.
        total_ = cr->second ? *cr->second : cl ? *cl : E;
        if (!open_part(O_TRUNC, "Failed to reset partial file: ")) return false;
        downloaded_ = 0;
      } else {
        // A body starting anywhere else would leave a gap or an overlap in the part. Removing it
        // makes the next try begin at byte 0.
        remove_quietly(part_);
        std::string t = "Server returned misaligned Content-Range start (" + std::to_string(cr->first) +
                        " != " + std::to_string(offset_) + ") for " + spec_.displayName + ". Retry to restart cleanly.";
        emit(0, E, "error", t);
        stop_error_ = t;
        return false;
      }
    } else {
      // Any other status ends here, including a 416 to a request that asked for no range. No file
      // has been opened, so the part is kept for the mirror or a later try.
      a.outcome = Attempt::Outcome::BadStatus;
      return false;
    }
    // Checked before any byte of the body is written, so an oversized file is turned away on its
    // announced size alone.
    if (cap_ && total_ > *cap_) {
      close_file();
      remove_quietly(part_);
      std::string t = "Download for " + spec_.displayName + " exceeds maximum expected size (" + std::to_string(total_) +
                      " > " + std::to_string(*cap_) + " bytes). Aborted.";
      emit(0, E, "error", t);
      stop_error_ = t;
      return false;
    }
    start_hash_if_fresh();
    // The clock starts with the answer, so the time spent connecting doesn't lower the displayed
    // speed.
    started_ = last_record_ = std::chrono::steady_clock::now();
    attempt_bytes_ = 0;
    emit(downloaded_, total_, "downloading", downloaded_ != 0 ? "Resuming download..." : "Starting download...");
    return true;
  }

  bool on_chunk(const char* data, std::size_t len) {
    // The announced total may be missing or too low, so the limit is tested again for each chunk,
    // before it is written. With a limit of 1000 and 990 bytes stored, a chunk of 20 ends the
    // download and removes the part.
    if (cap_ && sat_add(downloaded_, len) > *cap_) {
      close_file();
      remove_quietly(part_);
      std::string t = "Download for " + spec_.displayName + " exceeded maximum allowed size (" + std::to_string(*cap_) +
                      " bytes). Aborted and removed partial file.";
      emit(0, spec_.expectedSizeBytes, "error", t);
      stop_error_ = t;
      return false;
    }
    std::size_t off = 0;
    // `off` tells how much of the chunk was written before the error. Adding it keeps the count in
    // step with the part, which stays on disk.
    if (int err = write_all(fd_, std::string_view(data, len), &off); err != 0) {
      std::string t = "Disk write error: " + os_error_text(err);
      downloaded_ += off;
      emit(downloaded_, total_, "error", t);
      stop_error_ = t;
      return false;
    }
    // Hashed only after the whole chunk was written, so the digest describes exactly the bytes in
    // the file.
    if (hashing_) EVP_DigestUpdate(sha_, data, len);
    downloaded_ += len;
    attempt_bytes_ += len;
    auto now = std::chrono::steady_clock::now();
    // Chunks can arrive far more often than the page needs, so progress events are at least 120 ms
    // apart. The last bytes may get no event of their own.
    if (now - last_record_ >= std::chrono::milliseconds(120)) {
      double secs = std::chrono::duration<double>(now - started_).count();
      // The average since this answer began: 10 MB received in 2 s shows 5 MB/s, however large the
      // resumed part was. The lower bound on the time avoids dividing by zero.
      emit(downloaded_, total_, "downloading", std::nullopt, static_cast<double>(attempt_bytes_) / std::max(secs, 0.001));
      last_record_ = now;
    }
    return true;
  }

  // One request; an untrusted 416 discards the part and asks again from byte 0.
  Attempt attempt_or_restart(const std::string& url) {
    auto a = attempt(url);
    if (a.outcome != Attempt::Outcome::Restart) return a;
    // Both steps are needed: without the part and with offset 0 the next request carries no range,
    // so a second 416 counts as a plain bad status and can't lead to another restart.
    remove_quietly(part_);
    offset_ = 0;
    return attempt(url);
  }

  Attempt attempt(const std::string& url) {
    Attempt a;
    // Cleared so that a message from an earlier request isn't reported for this one.
    stop_error_.reset();
    std::vector<std::string> headers;
    // An open range: with 300 bytes stored, "bytes=300-" asks for everything from the 301st byte
    // on.
    if (offset_ != 0) headers.push_back("Range: bytes=" + std::to_string(offset_) + "-");
    auto r = client_.get(
        url, headers, cancel_, [&](const HttpResponseHead& h) { return on_head(h, a); },
        [&](const char* d, std::size_t n) { return on_chunk(d, n); });
    // A body cut short of its Content-Length ends like any early end: the part stays for a resume.
    bool cut_short = !r && r.error().kind == HttpError::Kind::Truncated && opened_;
    if (r || cut_short) {
      close_file();
      // With a known total of 1000, an end after 700 bytes is a failure that can be resumed. With
      // a total of 0 the length can't be judged, and the hash check has to decide.
      if (cut_short || (total_ != 0 && downloaded_ < total_)) {
        std::string t = "Download connection closed early (" + std::to_string(downloaded_) + " / " + std::to_string(total_) +
                        " bytes). Click retry to resume.";
        emit(downloaded_, total_, "error", t);
        a.outcome = Attempt::Outcome::Failed;
        a.text = t;
        return a;
      }
      a.outcome = Attempt::Outcome::Body;
      return a;
    }
    const auto& err = r.error();
    // The part stays on disk, which is what lets the next download continue from there.
    if (err.kind == HttpError::Kind::Cancelled) {
      close_file();
      a.outcome = Attempt::Outcome::Paused;
      return a;
    }
    if (err.kind == HttpError::Kind::Stopped) {
      close_file();
      // on_head() has already chosen these three outcomes and wrote nothing to the part, so they
      // pass through for run() or attempt_or_restart() to act on.
      if (a.outcome == Attempt::Outcome::BadStatus || a.outcome == Attempt::Outcome::Done416 ||
          a.outcome == Attempt::Outcome::Restart)
        return a;
      a.outcome = Attempt::Outcome::Failed;
      a.text = stop_error_.value_or("Download stopped");
      return a;
    }
    // The connection broke after the body was accepted. This is a failure rather than a send
    // error, so the mirror isn't tried and the part stays for a resume.
    if (opened_ && err.head_received) {
      close_file();
      std::string t = "Stream read error: " + err.message;
      emit(downloaded_, total_, "error", t);
      a.outcome = Attempt::Outcome::Failed;
      a.text = t;
      return a;
    }
    a.outcome = Attempt::Outcome::SendError;
    // The Air-Gap refusal is passed on word for word, since calling it a network error would hide
    // that a setting blocked the request.
    a.text = err.kind == HttpError::Kind::Refused && err.message.starts_with("Air-Gap Mode")
                 ? err.message
                 : "Network error downloading " + spec_.displayName + ": " + err.message;
    return a;
  }
};

}  // namespace

// Serves both an installed file and a finished part. It hashes on a blocking thread and reports
// the result through the sink. Success means the hash job answered Verified; it doesn't send
// "complete", which is left to the caller.
Task<Status> verify_downloaded_file(std::shared_ptr<AppHandle> app, ModelFileSpec spec, std::filesystem::path path,
                                    CancelFlag cancel, ProgressSink sink, std::optional<std::string> precomputed) {
  std::uint64_t n = file_size_or_zero(path);
  std::uint64_t total = std::max<std::uint64_t>(n, 1);
  // The flag may be null here. A cancel that is already up skips the hashing and leaves the file
  // as it is.
  if (cancel && cancel->load(std::memory_order_relaxed)) {
    sink(*app, make_download_progress(spec, n, total, "cancelled", "Download paused \u2014 resume anytime"));
    co_return fail(kPausedByUser);
  }
  sink(*app, make_download_progress(spec, n, total, "verifying", "Computing SHA-256 integrity hash..."));
  auto expected = spec.expectedSha256;
  // The job and its texts are named locals: g++ 12 mishandles lambda temporaries inside co_await.
  auto hash_job = [path, expected, cancel, precomputed] { return download_hash_job(path, expected, cancel, precomputed); };
  std::string panic_format = "SHA-256 verification task panicked: {}";
  auto job = co_await run_blocking_caught(std::move(hash_job), std::move(panic_format));
  if (!job) co_return fail(job.error());
  switch (job->kind) {
    case HashOutcome::Kind::Verified:
      if (!spec.expectedSha256)
        std::cerr << "[downloader] Computed SHA-256 for " << spec.filename << " = " << job->text << " (no pinned hash configured)\n";
      co_return Status{};
    case HashOutcome::Kind::Cancelled:
      sink(*app, make_download_progress(spec, n, total, "cancelled", "Download paused \u2014 resume anytime"));
      co_return fail(kPausedByUser);
    // Here the check itself failed, which says nothing about the bytes, so the file is kept.
    case HashOutcome::Kind::Failed:
      sink(*app, make_download_progress(spec, n, total, "error", job->text));
      co_return fail(job->text);
    case HashOutcome::Kind::Mismatch: {
      // Wrong bytes can't be repaired by resuming, so the file goes, whether it is a part or an
      // installed model. The next download then starts from nothing.
      remove_quietly(path);
      std::string t = job->text + " Corrupted file removed.";
      sink(*app, make_download_progress(spec, 0, total, "error", t));
      co_return fail(t);
    }
  }
  co_return fail("unreachable");
}

// Takes one file from request to final name: refuse an unknown digest, settle for an installed
// file that passes the check, else look at the part and the disk, transfer, verify and rename. A
// failed transfer normally leaves its part, and the next call picks up from that part's size.
Task<Result<std::filesystem::path>> download_file(std::shared_ptr<AppHandle> app, std::shared_ptr<const HttpClient> client,
                                                  std::filesystem::path dir, ModelFileSpec spec, CancelFlag cancel,
                                                  ProgressSink sink) {
  const std::uint64_t E = spec.expectedSizeBytes;
  // A file whose digest this build does not know can never pass the check: it is refused before
  // anything is requested, and an installed file of that name is neither judged nor removed.
  if (!has_published_digest(spec.expectedSha256)) {
    auto refusal = no_published_digest_message(spec.filename);
    sink(*app, make_download_progress(spec, 0, E, "error", refusal));
    co_return fail(std::move(refusal));
  }
  auto final_path = dir / spec.filename;
  // An installed file is hashed again rather than accepted by its name. If that fails, this call
  // ends with the error; it doesn't go on to download a replacement.
  if (is_regular_model_file(final_path)) {
    auto v = co_await verify_downloaded_file(app, spec, final_path, cancel, sink);
    if (!v) co_return fail(v.error());
    sink(*app, make_download_progress(spec, E, E, "complete", "Already installed and verified"));
    co_return final_path;
  }
  std::optional<std::uint64_t> cap;
  // Allows 5 percent over the expected size, but at most 64 MiB. For 1,000,000,000 bytes the
  // margin is 50,000,000; for 10,000,000,000 it is 67,108,864. An expected size of 0 means no
  // limit.
  if (E != 0) cap = sat_add(E, std::min<std::uint64_t>(E / 20, 67108864ull));
  auto part = partial_file_name(final_path);
  std::uint64_t offset = file_size_or_zero(part);
  // A part beyond the limit can't become the right file, so it is dropped instead of resumed.
  if (cap && offset > *cap) {
    remove_quietly(part);
    offset = 0;
  }
  // Only the missing bytes need room. A part that already has the expected size skips this check
  // but still asks the server, whose 416 can confirm that it is complete.
  if (offset < E) {
    if (auto s = ensure_free_space(dir, E - offset, spec.displayName); !s) {
      sink(*app, make_download_progress(spec, offset, E, "error", s.error()));
      co_return fail(s.error());
    }
  }
  // The lambda holds its own copies and shared pointers, so the references and the raw cancel
  // pointer inside Transfer stay valid on the blocking thread.
  auto transfer_job = [app, client, spec, part, offset, cap, cancel, sink] {
    Transfer t(*app, *client, spec, part, offset, cap, cancel.get(), sink);
    return t.run();
  };
  std::string panic_format = "Download task panicked: {}";
  auto transfer = co_await run_blocking_caught(std::move(transfer_job), std::move(panic_format));
  if (!transfer) co_return fail(transfer.error());
  auto tr = std::move(*transfer);
  if (tr.kind == TransferResult::Kind::Failed) co_return fail(tr.error);
  auto v = co_await verify_downloaded_file(app, spec, part, cancel, sink, tr.digest);
  if (!v) co_return fail(v.error());
  std::error_code ec;
  // The final name is given only after the check, so an interrupted or wrong download never
  // appears as an installed model.
  std::filesystem::rename(part, final_path, ec);
  if (tr.kind == TransferResult::Kind::VerifyResumed) {
    if (ec) co_return fail("Failed to finalize model file: " + os_error_text(ec.value()));
    sink(*app, make_download_progress(spec, tr.downloaded, tr.downloaded, "complete", "Resumed file verified"));
    co_return final_path;
  }
  if (ec) co_return fail("Failed to rename verified model into place: " + os_error_text(ec.value()));
  sink(*app, make_download_progress(spec, tr.downloaded, tr.total, "complete", "Verified SHA-256 and ready"));
  co_return final_path;
}

// Refuses a download that would take the place of a file another installed model relies on. It
// passes when no file of that name exists, when no other model claims it under a different digest,
// or when the bytes on disk match none of those claims.
Task<Status> check_shared_file(std::vector<CatalogModelEntry> entries, std::string own_id, ModelFileSpec spec,
                               std::filesystem::path dir) {
  const auto final_path = dir / spec.filename;
  if (!is_regular_model_file(final_path)) co_return Status{};
  // Other installed entries reading a file of this name under another digest.
  std::vector<std::pair<std::string, std::string>> others;  // display name, digest
  for (const auto& e : entries) {
    // A model counts as installed if its main file is there; its draft and vision files are then
    // claimed too, whether or not they exist.
    if (e.id == own_id || !is_regular_model_file(dir / e.filename)) continue;
    auto add = [&](const std::string& filename, const std::optional<std::string>& digest) {
      // An entry that wants the same digest as this download is no conflict, since both can use
      // the one file.
      if (filename == spec.filename && digest && published_digest(*digest) &&
          !(spec.expectedSha256 && digest_matches(std::string(*digest), *spec.expectedSha256)))
        others.emplace_back(e.displayName, *digest);
    };
    add(e.filename, e.expectedSha256);
    if (e.draft) add(e.draft->filename, e.draft->expectedSha256);
    if (e.visionMmproj) add(e.visionMmproj->filename, e.visionMmproj->expectedSha256);
  }
  if (others.empty()) co_return Status{};
  // The digests in the catalog only say what the file should be. Hashing the real bytes shows
  // whether another model can be using it, and that cost is paid only after a conflicting claim
  // was found.
  auto hash = [final_path] { return sha256_file(final_path); };
  std::string panic_format = "SHA-256 verification task panicked: {}";
  auto digest = co_await run_blocking_caught(std::move(hash), std::move(panic_format));
  if (!digest) co_return fail(digest.error());
  if (!*digest) co_return Status{};  // unreadable: the download's own check reports it
  for (const auto& [name, want] : others) {
    std::string lower = **digest;
    if (digest_matches(lower, want))
      co_return fail("Cannot download " + spec.displayName + ": its file " + spec.filename + " is installed and verified for " +
                     name + ", which still uses it. Delete " + name + " first.");
  }
  co_return Status{};
}

// Downloads the primary first, as nothing else is useful without it, then the draft if wanted. A
// failed primary ends the run; a failed draft leaves its path empty.
Task<Result<ModelPaths>> run_model_download(std::shared_ptr<AppHandle> app, ModelPlan plan, CancelFlag cancel,
                                            bool include_draft, ConnectionGuard guard) {
  auto dir = models_dir(*app);
  if (!dir) co_return fail(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) co_return fail("Failed to create models directory " + dir->string() + ": " + os_error_text(ec.value()));
  auto options = download_client_options();
  options.guard = std::move(guard);
  auto client = build_download_client(std::move(options));
  if (!client) co_return fail(client.error());
  // Both downloads use the same client, and the blocking jobs share its ownership.
  auto shared = std::make_shared<const HttpClient>(std::move(*client));
  auto model_sink = emit_model_download_progress();
  auto draft_sink = emit_draft_download_progress();
  auto primary = co_await download_file(app, shared, *dir, plan.primary, cancel, model_sink);
  if (!primary) co_return fail(primary.error());
  ModelPaths paths;
  paths.primaryPath = *primary;
  if (include_draft && plan.draft) {
    auto draft = co_await download_file(app, shared, *dir, *plan.draft, cancel, draft_sink);
    if (draft) {
      paths.draftPath = *draft;
    } else if (cancel->load(std::memory_order_relaxed)) {
      // A cancel during the draft fails the run, although the primary is already installed and
      // stays so. Unlike a paused primary, the draft's part is deleted.
      remove_quietly(partial_file_name(*dir / plan.draft->filename));
      co_return fail(draft.error());
    } else {
      std::cerr << "[downloader] Optional draft accelerator '" << plan.draft->displayName << "' unavailable (" << draft.error()
                << "); continuing with primary model only.\n";
    }
  }
  // The vision file is never downloaded here; its path is only filled in if the file is already
  // installed.
  if (plan.visionMmproj && is_regular_model_file(*dir / plan.visionMmproj->filename)) paths.mmprojPath = *dir / plan.visionMmproj->filename;
  co_return paths;
}

namespace {

constexpr const char* kDownloadPurpose = "Download certified local AI model";

// The common path of both commands; without an entry, the current model plan is used. Conflicts
// over shared file names are settled before the first request is made.
Task<Result<Json>> run_download_command(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                        std::optional<CatalogModelEntry> entry, bool include_draft) {
  // The flag is taken before the guard object exists, so a refused second call can't clear the
  // flag of the download that is running.
  if (!try_take_busy(*state->model_transfer_busy)) co_return fail("A model download is already in progress.");
  BusyGuard busy(state->model_transfer_busy);
  // The cancel flag is cleared before the guard is asked: Air-Gap Mode switched on from here on raises
  // the flag or is seen by the guard, so it always stops this download.
  state->model_download_cancel->store(false);
  std::string host(release_host());
  auto privacy = state->privacy;
  if (privacy) {
    if (auto refusal = air_gap_guard(*privacy, host, kDownloadPurpose)) co_return fail(*refusal);
  }
  auto plan = entry ? plan_from_entry(state->hardware_tier, *entry) : current_model_plan(*state, *app);
  // Files are shared by name: a verified file another installed entry uses is never replaced here.
  if (auto dir = models_dir(*app)) {
    auto entries = load_active_catalog(*app).models;
    auto primary_free = co_await check_shared_file(entries, plan.primary.id, plan.primary, *dir);
    if (!primary_free) co_return fail(std::move(primary_free.error()));
    // A conflict over the draft's file removes only the draft from the plan, and the primary is
    // still downloaded.
    if (include_draft && plan.draft) {
      auto draft_free = co_await check_shared_file(entries, plan.primary.id, *plan.draft, *dir);
      if (!draft_free) {
        std::cerr << "[downloader] Optional draft accelerator '" << plan.draft->displayName << "' unavailable ("
                  << draft_free.error() << "); continuing with primary model only.\n";
        plan.draft.reset();
      }
    }
  }
  // Asks again for each host it is given, so Air-Gap Mode switched on after the first check still
  // refuses later connections.
  ConnectionGuard guard = [privacy](std::string_view h) -> std::optional<std::string> {
    if (!privacy) return std::nullopt;
    return air_gap_guard(*privacy, h, kDownloadPurpose);
  };
  auto paths = co_await run_model_download(app, plan, state->model_download_cancel, include_draft, guard);
  // Written for success and failure alike, but not for refusals above this point, where no
  // download was started.
  if (privacy)
    append_network_log(*privacy, host + " / " + std::string(mirror_host()),
                       "Download " + plan.primary.displayName + " (SHA-256 verified)", paths ? "ok" : "error/cancelled");
  if (!paths) co_return fail(paths.error());
  co_return serialize_model_paths(*paths);
}

}  // namespace

// Rejects an unknown id or a model this hardware can't run before the busy flag is touched, so
// such a call doesn't disturb a running download.
Task<Result<Json>> download_certified_model(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                            std::string model_id, bool include_draft) {
  if (state->privacy) {
    if (auto refusal = air_gap_guard(*state->privacy, release_host(), kDownloadPurpose)) co_return fail(*refusal);
  }
  auto catalog = load_active_catalog(*app);
  std::optional<CatalogModelEntry> entry;
  for (auto& e : catalog.models)
    if (e.id == model_id) {
      // Moving the entry out of the list is fine because the loop ends at once and the rest of
      // this catalog copy isn't used again.
      entry = std::move(e);
      break;
    }
  if (!entry) co_return fail("Unknown certified model id '" + model_id + "'.");
  if (auto reason = incompatibility_reason(*entry, state->hardware))
    co_return fail("Cannot download " + entry->displayName + ": " + *reason);
  co_return co_await run_download_command(app, state, std::move(entry), include_draft);
}

// Passes no entry, so the plan comes from the current state, and no hardware check is made here.
Task<Result<Json>> start_model_download(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, bool include_draft) {
  if (state->privacy) {
    if (auto refusal = air_gap_guard(*state->privacy, release_host(), kDownloadPurpose)) co_return fail(*refusal);
  }
  co_return co_await run_download_command(app, state, std::nullopt, include_draft);
}

}  // namespace sw
