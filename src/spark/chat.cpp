/*
 * Sends one chat request to the paired appliance and turns its encrypted answer into chat events.
 * SparkRoute keeps a copy of the pairing, StreamJob carries it to a blocking worker, and
 * spark_chat_stream makes sure of a recent attestation, seals and signs the payload, and posts it.
 * Answer pieces then pass through StreamReader: feed cuts lines, handle checks the sequence number
 * and decrypts, and record acts on the plain text. Whichever step ends the stream stores the
 * outcome in `end`, which outranks the transport's own result. The request's shared cancel flag is
 * both obeyed and set here.
 */
#include "spark/chat.h"

#include <chrono>

#include "privacy/network_guard.h"
#include "prompt_guard/prompt_guard.h"
#include "spark/envelope.h"
#include "spark/exchange.h"
#include "spark/protocol.h"
#include "spark/records.h"
#include "spark/text.h"
#include "spark/verify.h"
#include "util/utf8.h"
#include "util/trim.h"

namespace sw {

namespace {

using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<SparkChatFailure>;

// The std::unexpected wrapper lets one value serve both as a return from spark_chat_stream and as
// an assignment to StreamReader::end.
Failure failure(SparkFailureClass c, std::string m) { return Failure(SparkChatFailure{c, std::move(m)}); }

void set_last_error(SparkState& s, std::string text) {
  std::lock_guard l(s.last_error_mu);
  s.last_error = std::move(text);
}

// Both bad encoding and bad length give nullopt; `wrong_length` tells them apart for the error
// text. It is reset on entry, so one flag can serve several calls.
std::optional<KeyBytes> pinned_key(const std::string& text, bool& wrong_length) {
  wrong_length = false;
  auto bytes = spark::decode_b64(text);
  if (!bytes) return std::nullopt;
  if (bytes->size() != 32) {
    wrong_length = true;
    return std::nullopt;
  }
  KeyBytes k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// The answer stream's reader: lines in, events out, until an end.
struct StreamReader {
  // These two are references, so the request and the session keys must outlive the reader. In
  // spark_chat_stream all of them live until the post has returned.
  ApplianceRequest& req;
  const SessionKeys& keys;
  Clock::time_point start;
  std::string buffer;
  // The number the next frame must carry. It starts at 0 for each request and moves on only after
  // a frame has been decrypted.
  std::uint64_t expected_seq = 0;
  std::uint32_t generated = 0, thinking = 0;
  // Set by the first delta that has text, before the guard sees it. It ends the
  // time-to-first-token and starts the decode rate.
  std::optional<Clock::time_point> first_text;
  double ttft_ms = 0;
  // Empty while the stream is running. A value is an orderly end, including a user stop and a
  // guard block; an error is a failure. Every path that returns false sets it first.
  std::optional<std::expected<GenerationMetrics, SparkChatFailure>> end;

  GenerationMetrics metrics(double tps) const {
    GenerationMetrics m;
    m.generated_tokens = generated;
    m.thinking_tokens = thinking;
    m.ttft_ms = ttft_ms;
    m.decode_tps = tps;
    return m;
  }

  // False when the stream has ended (`end` holds the outcome). The buffer is scanned once and its
  // handled front dropped once per piece, so a piece costs time in its length whatever its lines;
  // the stop flag is looked at before every line.
  bool feed(const char* data, std::size_t n) {
    // The limit covers the unfinished line kept from earlier pieces plus the whole new piece,
    // before anything is appended. A total of exactly 1048576 bytes still passes.
    if (buffer.size() + n > kMaxStreamLine) {
      end = failure(SparkFailureClass::Security, "Encrypted Spark stream frame exceeded 1 MiB safety limit.");
      return false;
    }
    buffer.append(data, n);
    std::size_t from = 0;
    bool go_on = true;
    // `from` moves past a line even when handle ends the stream, because the loop's step still
    // runs. With "a\nb\nc" it goes 0, 2, 4, so four bytes are dropped and "c" waits for the next
    // piece.
    for (std::size_t pos; go_on && (pos = buffer.find('\n', from)) != std::string::npos; from = pos + 1) {
      if (req.cancel->load(std::memory_order_acquire)) {
        // A stop is not an error: the counts so far are returned with a rate of 0. The line that
        // was found stays unread in the buffer.
        end = metrics(0);
        go_on = false;
        break;
      }
      std::string line = buffer.substr(from, pos - from);
      go_on = handle(line);
      secure_zero(line);
    }
    secure_zero(buffer.data(), from);
    buffer.erase(0, from);
    return go_on;
  }

  bool handle(const std::string& raw) {
    if (!valid_utf8(raw)) {
      end = failure(SparkFailureClass::Security, "Invalid UTF-8 in encrypted Spark NDJSON stream.");
      return false;
    }
    auto line = trim_white_space(raw);
    // Blank lines are skipped before the sequence check, so they use up no number.
    if (line.empty()) return true;
    auto node = cjson::parse(line);
    // Both are set together or not at all, so the test of `seq` below also covers `ct_text`.
    std::optional<std::uint64_t> seq;
    std::optional<std::string> ct_text;
    if (node && (*node)->kind == cjson::Node::Kind::Object) {
      cjson::ObjectReader r(**node, "struct EncryptedStreamChunk");
      if (r.check()) {
        auto s = r.find("seq") ? spark::u64_of(r.find("seq")) : Result<std::uint64_t>(fail(""));
        auto c = r.find("ciphertextB64") ? spark::text_of(r.find("ciphertextB64")) : Result<std::string>(fail(""));
        if (s && c) {
          seq = *s;
          ct_text = std::move(*c);
        }
      }
    }
    if (!seq) {
      end = failure(SparkFailureClass::Security, "Malformed encrypted stream frame from Spark appliance.");
      return false;
    }
    // Frames must come in strict order without gaps: after 0 and 1, a frame numbered 3 or a
    // repeated 1 ends the stream. Nothing is held back for reordering.
    if (*seq != expected_seq) {
      end = failure(SparkFailureClass::Security, "Encrypted Spark stream sequence mismatch (possible MITM drop/reorder).");
      return false;
    }
    auto ct = spark::decode_b64(*ct_text);
    if (!ct) {
      end = failure(SparkFailureClass::Security, "Invalid stream chunk ciphertext.");
      return false;
    }
    // The number also goes into the nonce and the authenticated data, so a frame relabelled with
    // the expected number still fails to decrypt.
    auto plain = open_stream_chunk(keys, *seq, *ct);
    if (!plain) {
      end = failure(SparkFailureClass::Security, "Stream chunk AEAD decryption FAILED (tampered or reordered frame).");
      return false;
    }
    ++expected_seq;
    bool go_on = record(*plain);
    secure_zero(*plain);
    return go_on;
  }

  // Acts on one decrypted record and returns whether to read on. "done", "error" and a guard block
  // end the stream; a kind not listed below is ignored, and reading continues.
  bool record(const std::string& plain) {
    auto node = cjson::parse(plain);
    std::string kind;
    std::optional<std::string> text, error;
    bool ok = false;
    if (node && (*node)->kind == cjson::Node::Kind::Object) {
      cjson::ObjectReader r(**node, "struct PlainStreamDelta");
      if (r.check() && r.find("kind")) {
        auto k = spark::text_of(r.find("kind"));
        auto t = spark::optional_text_of(r.find("text"));
        auto e = spark::optional_text_of(r.find("error"));
        if (k && t && e) {
          kind = std::move(*k);
          text = std::move(*t);
          error = std::move(*e);
          ok = true;
        }
      }
    }
    if (!ok) {
      end = failure(SparkFailureClass::Security, "Invalid decrypted delta JSON.");
      return false;
    }
    if (kind == "thinking") {
      // Only the fact that thinking goes on is reported: the event carries no text, and the time
      // to first token keeps running.
      ++thinking;
      emit_chat_stream_event(*req.app, req.request_id, ChatEventKind::Thinking, std::nullopt, std::nullopt, std::nullopt, "spark");
    } else if (kind == "delta") {
      // A delta without text is neither counted nor taken as the first token.
      if (!text) return true;
      auto now = Clock::now();
      if (!first_text) {
        first_text = now;
        ttft_ms = std::chrono::duration<double>(now - start).count() * 1000.0;
      }
      ++generated;
      // The lock is held until the end of this branch, so text is emitted in the order in which it
      // was filtered.
      std::lock_guard l(req.guard->mu);
      auto out = guard_filter_chunk(req.guard->guard, *text);
      secure_zero(*text);
      if (std::holds_alternative<GuardBlocked>(out)) {
        // Stored before the cancel flag, so a thread that sees this cancel through an acquire load
        // also sees that the guard was the cause.
        req.blocked->store(true, std::memory_order_release);
        req.cancel->store(true, std::memory_order_release);
        emit_chat_stream_event(*req.app, req.request_id, ChatEventKind::Blocked, std::string(kGuardRefusal), std::nullopt,
                               std::nullopt, "spark");
        end = metrics(0);
        return false;
      }
      auto& released = std::get<GuardRelease>(out).text;
      // The guard may release nothing for a chunk. The delta is still counted, but `streamed` is
      // set only when there is text to show.
      if (!released.empty()) {
        req.streamed->store(true, std::memory_order_release);
        emit_chat_stream_event(*req.app, req.request_id, ChatEventKind::Delta, std::move(released), std::nullopt, std::nullopt,
                               "spark");
      }
    } else if (kind == "done") {
      double tps = 0;
      if (first_text) {
        double secs = std::chrono::duration<double>(Clock::now() - *first_text).count();
        // The rate counts deltas from the first text on: 50 deltas over 2 seconds give 25. At 1 ms
        // or less it stays 0, which avoids dividing by almost nothing.
        if (secs > 0.001) tps = generated / secs;
      }
      end = metrics(tps);
      return false;
    } else if (kind == "error") {
      end = failure(SparkFailureClass::Other, error ? *error : "Spark inference error");
      return false;
    }
    return true;
  }
};

}  // namespace

// Works on message text, so the wording of the attestation errors is part of the contract. The
// prefix has 30 characters and the code 3, hence 33. HTTP 503 counts as unreachable, while HTTP
// 500 and any unknown message count as a security failure.
SparkFailureClass classify_attestation_failure(std::string_view text) {
  if (text.starts_with("Spark appliance unreachable")) return SparkFailureClass::Unreachable;
  auto head = text.substr(0, 33);
  for (auto code : {"502", "503", "504"})
    if (text.size() >= 33 && head == std::string("Spark appliance returned HTTP ") + code) return SparkFailureClass::Unreachable;
  return SparkFailureClass::Security;
}

// The hidden prompt must not outlive its use: each return before the payload is built wipes it
// first, and the line after the build wipes it for the rest. The payload is wiped in the same way
// once it is encrypted.
std::expected<GenerationMetrics, SparkChatFailure> spark_chat_stream(const PairedSparkConfig& pairing, SparkState& spark,
                                                                     ApplianceRequest& req) {
  // A fresh attestation first (skipped while the last success is under 300 s old).
  std::optional<Clock::time_point> last;
  {
    // Only the copy is made under the lock, so it is not held during the verification below.
    std::lock_guard l(spark.last_attestation_mu);
    last = spark.last_attestation_at;
  }
  if (!last || Clock::now() - *last >= std::chrono::seconds(300)) {
    auto v = verify_spark_attestation(spark);
    if (!v) {
      secure_zero(req.system_prompt);
      return failure(classify_attestation_failure(v.error()), v.error());
    }
  }
  auto identity = load_desktop_identity(spark);
  if (!identity) {
    secure_zero(req.system_prompt);
    return failure(SparkFailureClass::Security,
                   "Desktop Spark signing key is missing in OS Keychain. Unpair and re-pair your Spark appliance.");
  }
  bool wrong = false;
  auto runner_ed = pinned_key(pairing.runner_ed25519_pub_b64, wrong);
  if (!runner_ed) {
    secure_zero(req.system_prompt);
    return failure(SparkFailureClass::Security, wrong ? "Pinned Spark Ed25519 key length mismatch." : "Pinned Spark Ed25519 key is invalid.");
  }
  auto runner_x = pinned_key(pairing.runner_x25519_pub_b64, wrong);
  if (!runner_x) {
    secure_zero(req.system_prompt);
    return failure(SparkFailureClass::Security, wrong ? "Pinned Spark X25519 key length mismatch." : "Pinned Spark X25519 key is invalid.");
  }
  auto payload = build_spark_chat_payload(req.system_prompt, req.messages, req.images, req.temperature,
                                          static_cast<std::uint32_t>(req.max_tokens), req.level);
  secure_zero(req.system_prompt);
  if (!payload) return failure(SparkFailureClass::Other, payload.error());
  auto eph = x25519_agree(*runner_x);
  // x25519_agree reports a refused agreement as an all-zero secret, so both forms of failure must
  // be tested before any key is derived.
  if (!eph || all_zero(eph->shared)) {
    secure_zero(*payload);
    return failure(SparkFailureClass::Security, "Pinned Spark X25519 public key is invalid (non-contributory).");
  }
  // The members are filled by position. The two pinned keys have the same type, so swapping them
  // would compile and yield keys the appliance cannot match.
  EnvelopeKeys ek{identity->public_key, *runner_ed, eph->pub, *runner_x};
  SessionKeys keys = derive_session_keys(eph->shared, ek);
  std::array<std::uint8_t, 12> nonce{};
  random_bytes(nonce.data(), nonce.size());
  // One reading is used for the authenticated data, the signed digest and the body. A second
  // reading could differ by a second and break the match.
  std::uint64_t ts = epoch_secs(std::chrono::system_clock::now());
  auto ct = encrypt_payload(keys.c2s_key, nonce, *payload, envelope_aad(ek, ts));
  std::size_t payload_len = payload->size();
  secure_zero(*payload);
  if (!ct) return failure(SparkFailureClass::Other, ct.error());
  auto sig = identity_sign(*identity, envelope_digest(ek, ts, nonce, *ct));
  if (!sig) return failure(SparkFailureClass::Other, "Failed to encrypt Spark chat envelope.");
  std::string body = encrypted_request_body(ek, ts, nonce, *ct, *sig);

  // The clock starts before the post, so time to first token includes connecting and sending.
  StreamReader reader{req, keys, Clock::now()};
  // Stays 0 until a response head arrives, which is how the code after the post recognises that
  // the appliance never answered.
  long status = 0;
  std::string error_body;
  bool success = false;
  bool s2c_ready = true;
  HeadSink on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    success = status >= 200 && status <= 299;
    if (success) {
      // Counts the ciphertext with its 16-byte tag, not the larger base64 body: a payload of 1000
      // bytes gives 1016.
      spark.chat_bytes_pending.store(payload_len + 16);
      spark.reachable.store(true);
      std::lock_guard l(spark.last_error_mu);
      spark.last_error.reset();
      s2c_ready = gcm_available(keys.s2c_key, keys.s2c_iv);
      return s2c_ready;
    }
    return true;
  };
  ChunkSink on_chunk = [&](const char* data, std::size_t n) {
    if (!success) {
      // At most `room` bytes are appended, so the size never exceeds the limit and this unsigned
      // subtraction cannot wrap.
      std::size_t room = spark::kMaxErrorBody - error_body.size();
      error_body.append(data, std::min(room, n));
      return error_body.size() < spark::kMaxErrorBody;
    }
    return reader.feed(data, n);
  };
  auto r = spark.client.post(pairing.base_url + "/v1/chat/encrypted", {"Content-Type: application/json", "Expect:"}, body,
                             req.cancel.get(), on_head, on_chunk);
  bool stopped = req.cancel->load(std::memory_order_acquire);
  // The outcomes are tested in order of precedence. When a callback refuses to go on, the
  // transport may report an error of its own, so the local reason, here and in reader.end, has to
  // be looked at before `r`.
  if (!s2c_ready) return failure(SparkFailureClass::Other, "Failed to init s2c AES-256-GCM.");
  if (reader.end) return std::move(*reader.end);
  if (status == 0) {
    // A stop before any response is a normal, empty result and leaves the reachable flag and the
    // last error alone.
    if (stopped || (!r && r.error().kind == HttpError::Kind::Cancelled)) return GenerationMetrics{};
    std::string text = "Spark appliance unreachable: " + (r ? std::string("no response") : r.error().message);
    spark.reachable.store(false);
    set_last_error(spark, text);
    return failure(SparkFailureClass::Unreachable, text);
  }
  if (!success) {
    std::string text = "Spark appliance rejected request (HTTP " + std::to_string(status) + "): " + decode_utf8_lossy(error_body);
    set_last_error(spark, text);
    return failure(status == 401 || status == 403 ? SparkFailureClass::Security : SparkFailureClass::Other, text);
  }
  if (!r) {
    if (r.error().kind == HttpError::Kind::Cancelled || stopped) return reader.metrics(0);
    return failure(SparkFailureClass::Other, "Encrypted Spark stream error: " + r.error().message);
  }
  if (stopped) return reader.metrics(0);
  // A transfer that closes normally without a "done" record is still a failure. Only the decrypted
  // records can show that the answer is complete.
  return failure(SparkFailureClass::Security, "Encrypted Spark stream truncated unexpectedly before completion.");
}

namespace {

// Holds the state by shared pointer and the rest by value, so the job does not depend on the route
// object while it runs on the blocking pool.
struct StreamJob {
  std::shared_ptr<SparkState> spark;
  PairedSparkConfig pairing;
  ApplianceRequest request;
  std::expected<GenerationMetrics, ApplianceFailure> operator()() {
    auto r = spark_chat_stream(pairing, *spark, request);
    secure_zero(request.system_prompt);
    if (r) return *r;
    // Of the failure class, only whether the appliance was unreachable is passed on; security and
    // other failures look alike to the caller except for the message.
    return std::unexpected(ApplianceFailure{r.error().cls == SparkFailureClass::Unreachable, std::move(r.error().message)});
  }
};

class SparkRoute : public ApplianceRoute {
 public:
  explicit SparkRoute(std::shared_ptr<SparkState> s) : spark_(std::move(s)) {}
  std::optional<ApplianceTarget> enabled_target() override {
    std::lock_guard l(spark_->config_mu);
    if (!spark_->config || !spark_->config->enabled) return std::nullopt;
    // stream uses this copy, so enabled_target must have returned a target first. A later change
    // of the configuration does not affect the request already routed.
    pairing_ = *spark_->config;
    return ApplianceTarget{pairing_.base_url, pairing_.model_name, pairing_.auto_fallback_local};
  }
  Task<std::expected<GenerationMetrics, ApplianceFailure>> stream(ApplianceRequest request) override {
    StreamJob job{spark_, pairing_, std::move(request)};
    co_return co_await run_blocking(std::move(job));
  }
  // Reading and clearing are one atomic step, so a count is handed out once.
  std::uint64_t take_bytes_sent() override { return spark_->chat_bytes_pending.exchange(0); }

 private:
  std::shared_ptr<SparkState> spark_;
  PairedSparkConfig pairing_;  // the snapshot taken when the request was routed
};

}  // namespace

std::shared_ptr<ApplianceRoute> make_spark_route(std::shared_ptr<SparkState> spark) { return std::make_shared<SparkRoute>(std::move(spark)); }

}  // namespace sw
