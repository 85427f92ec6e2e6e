/*
 * Fetches a model catalog with its minisign signature, verifies it and caches both files.
 * refresh_signed_catalog asks the air-gap guard, then runs one blocking job: fetch_and_verify
 * downloads the pair and hands it to verify_signed_catalog, and store_verified refuses an older
 * catalog and writes the pair. Verification runs through size, key and signature format, both
 * Ed25519 signatures, and only then the JSON and the rules of validate_catalog, so a payload with
 * a bad signature is never parsed. One process-wide mutex spans the downgrade check and the
 * writes.
 */
#include "util/utf8.h"
#include "catalog/signed_catalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <openssl/evp.h>

#include "catalog/active_catalog.h"
#include "catalog/catalog_reader.h"
#include "util/checked_json.h"
#include "net/test_hooks.h"
#include "privacy/network_guard.h"
#include "util/base64.h"
#include "util/secure.h"
#include "util/trim.h"
#include "util/write_all.h"

#ifndef STILLWEND_CATALOG_PUBLIC_KEY
#define STILLWEND_CATALOG_PUBLIC_KEY ""
#endif

namespace sw {

namespace {

// Splits on '\n', drops one '\r' per line and removes blank lines at the end: "a\r\nb\n\n" gives
// "a" and "b". The views point into the given text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && trim_ascii_space(out.back()).empty()) out.pop_back();
  return out;
}

// The key number is an identifier that must equal the one in the signature; the other 32 bytes are
// the Ed25519 key.
struct PublicKey {
  std::uint8_t keynum[8];
  std::uint8_t pk[32];
};

// The first line is a comment, the second base64 of 42 bytes: 2 for the algorithm "Ed", 8 for the
// key number and 32 for the key.
Result<PublicKey> parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return fail("missing untrusted comment line");
  auto raw = base64_decode(trim_ascii_space(lines[1]));
  if (!raw) return fail("invalid base64 key line");
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("unsupported key algorithm or length");
  PublicKey k;
  std::memcpy(k.keynum, raw->data() + 2, 8);
  std::memcpy(k.pk, raw->data() + 10, 32);
  return k;
}

// The first signature covers the payload's digest, the global one covers that signature together
// with the trusted comment.
struct Signature {
  std::uint8_t alg[2];
  std::uint8_t keynum[8];
  std::uint8_t sig[64];
  std::string trusted_comment;
  std::uint8_t global_sig[64];
};

// Four lines: untrusted comment, signature, trusted comment, global signature. Only the shape is
// checked here; minisign_verify judges the algorithm, the key number and the signatures.
Result<Signature> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 4) return fail("signature file has fewer than four lines");
  if (!lines[0].starts_with("untrusted comment:")) return fail("missing untrusted comment line");
  auto raw = base64_decode(trim_ascii_space(lines[1]));
  // 74 bytes are 2 of algorithm, 8 of key number and 64 of signature, copied from offsets 0, 2 and
  // 10 below.
  if (!raw || raw->size() != 74) return fail("invalid signature line");
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) return fail("missing trusted comment line");
  auto global = base64_decode(trim_ascii_space(lines[3]));
  if (!global || global->size() != 64) return fail("invalid global signature line");
  Signature s;
  std::memcpy(s.alg, raw->data(), 2);
  std::memcpy(s.keynum, raw->data() + 2, 8);
  std::memcpy(s.sig, raw->data() + 10, 64);
  // Kept without the prefix and otherwise untrimmed, because these exact bytes are part of what
  // the global signature covers.
  s.trusted_comment = std::string(lines[2].substr(prefix.size()));
  std::memcpy(s.global_sig, global->data(), 64);
  return s;
}

// `sig` must point to 64 bytes. A failure to build the key or the context counts as a failed
// verification.
bool ed25519_verify(const std::uint8_t (&pk)[32], const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32),
                                                           EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the one-shot
  // EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; errors can be negative, which a plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

// Both letter cases pass, but surrounding white space does not.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Created on first use and shared by every caller in the process.
std::mutex& catalog_write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// The test hook's key, when there is one, takes precedence over the key compiled in.
std::string pinned_catalog_public_key() {
  if (auto k = test_hooks::catalog_public_key()) return *k;
  return STILLWEND_CATALOG_PUBLIC_KEY;
}

Status minisign_verify(std::string_view public_key_file, std::string_view signature_file, std::string_view payload) {
  auto pk = parse_public_key(public_key_file);
  if (!pk) return fail(pk.error());
  auto sig = parse_signature(signature_file);
  if (!sig) return fail(sig.error());
  // The signature must say "ED", the form that signs a BLAKE2b-512 digest of the payload. The key
  // file says "Ed", so the two tests differ in the second letter on purpose.
  if (sig->alg[0] != 'E' || sig->alg[1] != 'D') return fail("legacy or unknown signature algorithm");
  // A different key number means another key made the signature, which deserves a clearer message
  // than a mismatch.
  if (std::memcmp(sig->keynum, pk->keynum, 8) != 0) return fail("key id mismatch");
  std::uint8_t digest[64];
  unsigned int dlen = 0;
  if (EVP_Digest(payload.data(), payload.size(), digest, &dlen, EVP_blake2b512(), nullptr) != 1 || dlen != 64)
    return fail("BLAKE2b-512 unavailable");
  if (!ed25519_verify(pk->pk, sig->sig, digest, 64)) return fail("signature mismatch");
  // The signed message is the 64 signature bytes followed directly by the trusted comment, so a
  // comment can't be edited or moved to another signature.
  std::vector<std::uint8_t> global(sig->sig, sig->sig + 64);
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(pk->pk, sig->global_sig, global.data(), global.size())) return fail("global signature mismatch");
  return {};
}

// Accepts the minisign text itself or base64 of the whole text. The marker contains spaces and a
// colon, which standard base64 doesn't use, so the two forms can't be confused.
Result<std::string> decode_minisign_text(std::string_view text) {
  auto t = trim_ascii_space(text);
  if (t.find("untrusted comment:") != std::string_view::npos) return std::string(t);
  auto raw = base64_decode(t);
  if (!raw) return fail("base64 decode failed: Invalid symbol, padding or length");
  std::string s(raw->begin(), raw->end());
  // Decoded bytes can be anything, so they are checked before being treated as text.
  if (!valid_utf8(s)) return fail("UTF-8 decode failed: invalid utf-8 sequence");
  return s;
}

// Checks structure and types only and stops at the first error; limits and formats are left to
// validate_catalog.
Result<SignedModelCatalog> read_signed_model_catalog(std::string_view text) {
  using namespace cjson;
  auto root = parse(text);
  if (!root) return fail(root.error());
  ObjectReader r(**root, "struct SignedModelCatalog");
  if (auto c = r.check(); !c) return fail(c.error());
  SignedModelCatalog out;
  auto sv = scalar_field<std::uint32_t>(r, "schemaVersion");
  if (!sv) return fail(sv.error());
  out.schemaVersion = *sv;
  auto cv = scalar_field<std::string>(r, "catalogVersion");
  if (!cv) return fail(cv.error());
  out.catalogVersion = std::move(*cv);
  auto pa = scalar_field<std::string>(r, "publishedAt");
  if (!pa) return fail(pa.error());
  out.publishedAt = std::move(*pa);
  const Node* models = r.find("models");
  if (!models) return fail(r.missing("models"));
  // The message carries the position in the text where the wrong value ends.
  if (models->kind != Node::Kind::Array) return fail(invalid_type(describe(*models), "a sequence") + at(models->end));
  for (const auto& item : models->items) {
    auto e = decode_catalog_entry(*item);
    if (!e) return fail(e.error());
    out.models.push_back(std::move(*e));
  }
  return out;
}

// The payload must be the exact bytes that were signed: parsing and writing the JSON again before
// this call would change the digest.
Result<SignedModelCatalog> verify_signed_catalog(std::string_view payload, std::string_view signature) {
  if (payload.empty() || payload.size() > kCatalogCap) return fail("Signed model catalog payload size is out of bounds.");
  auto key_text = decode_minisign_text(pinned_catalog_public_key());
  if (!key_text) return fail("Invalid pinned catalog public key: " + key_text.error());
  // Key and signature are parsed here just for their own error messages; minisign_verify parses
  // both again.
  if (auto pk = parse_public_key(*key_text); !pk) return fail("Failed to decode pinned minisign public key: " + pk.error());
  auto sig_text = decode_minisign_text(signature);
  if (!sig_text) return fail("Invalid catalog signature encoding: " + sig_text.error());
  if (auto s = parse_signature(*sig_text); !s) return fail("Failed to parse minisign catalog signature: " + s.error());
  // The detailed reason is dropped: a wrong key number, algorithm or signature all give this one
  // message.
  if (!minisign_verify(*key_text, *sig_text, payload))
    return fail("Cryptographic Ed25519 signature verification FAILED for model catalog. Refusing untrusted catalog.");
  auto doc = read_signed_model_catalog(payload);
  if (!doc) return fail("Signed catalog JSON failed to parse: " + doc.error());
  if (auto v = validate_catalog(*doc); !v) return fail(v.error());
  return doc;
}

// Finds the ASCII controls, DEL, and U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F.
// U+00A0, written C2 A0, passes.
bool has_control_chars(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
    ++i;
  }
  return false;
}

// Model file names are joined to the models directory, so separators, colons and ".." are refused
// to keep the file directly inside it. Lengths are in bytes and the ending is case-sensitive:
// "a.GGUF" fails.
bool is_safe_model_filename(std::string_view n) {
  return n.size() >= 5 && n.size() <= 160 && n.ends_with(".gguf") && n.find_first_of("/\\:") == std::string_view::npos &&
         n.find("..") == std::string_view::npos && !has_control_chars(n);
}

// Holds draft and vision files to the rules of the main model. `label` only opens the error
// messages.
Status validate_companion_file(const ModelFileSpec& s, std::string_view label) {
  std::string l(label);
  if (trim_ascii_space(s.id).empty() || s.id.size() > 80) return fail(l + " has invalid id '" + s.id + "'.");
  if (!is_safe_model_filename(s.filename)) return fail("Unsafe " + l + " filename '" + s.filename + "'.");
  if (!s.downloadUrl.starts_with("https://")) return fail(l + " '" + s.id + "' URL must use HTTPS.");
  if (s.officialDownloadUrl && !s.officialDownloadUrl->starts_with("https://"))
    return fail(l + " '" + s.id + "' official URL must use HTTPS.");
  if (s.expectedSizeBytes < 10000000) return fail(l + " '" + s.id + "' size is implausibly small.");
  // The digest is optional in the type but required in a signed catalog.
  if (!s.expectedSha256 || !is_hex64(*s.expectedSha256))
    return fail(l + " '" + s.id + "' is missing a valid 64-char hex SHA-256 digest.");
  return {};
}

// Stops at the first broken rule. An empty list is refused as well as one of more than 64 models.
Status validate_catalog(const SignedModelCatalog& c) {
  if (c.schemaVersion != 1) return fail("Unsupported catalog schema version " + std::to_string(c.schemaVersion));
  if (!parse_rfc3339_utc(c.publishedAt))
    return fail("Catalog published_at '" + c.publishedAt + "' is not a valid RFC-3339 UTC timestamp.");
  if (c.models.empty() || c.models.size() > 64) return fail("Catalog model list count is out of bounds.");
  std::set<std::string> ids;
  for (const auto& e : c.models) {
    if (trim_ascii_space(e.id).empty() || e.id.size() > 80) return fail("Invalid model id '" + e.id + "'");
    // insert reports false when the id is already in the set. Only main model ids are compared,
    // not those of companion files.
    if (!ids.insert(e.id).second) return fail("Duplicate model id '" + e.id + "' in catalog.");
    if (!is_safe_model_filename(e.filename)) return fail("Unsafe model filename '" + e.filename + "'");
    if (!is_hex64(e.expectedSha256)) return fail("Model '" + e.id + "' is missing a valid 64-char hex SHA-256 digest.");
    if (!e.downloadUrl.starts_with("https://")) return fail("Model '" + e.id + "' download URL must use HTTPS.");
    if (e.officialDownloadUrl && !e.officialDownloadUrl->starts_with("https://"))
      return fail("Model '" + e.id + "' official URL must use HTTPS.");
    if (e.expectedSizeBytes < 10000000) return fail("Model '" + e.id + "' size is implausibly small.");
    if (e.visionMmproj)
      if (auto v = validate_companion_file(*e.visionMmproj, "Vision mmproj"); !v) return v;
    if (e.draft)
      if (auto v = validate_companion_file(*e.draft, "Draft model"); !v) return v;
  }
  return {};
}

// Returns seconds since 1970 in UTC, or no value for malformed text and for times before 1970.
// Numeric offsets are converted and fractions of a second dropped.
std::optional<std::int64_t> parse_rfc3339_utc(std::string_view text) {
  auto t = trim_ascii_space(text);
  // The shortest valid form, "2024-03-01T00:00:00Z", has 20 characters, so the fixed positions
  // read below all exist.
  if (t.size() < 20) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') return std::nullopt;
  // Takes digits only, so a sign or a space inside a field is refused.
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*y <= 1969 || *mo < 1 || *mo > 12 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxd = mdays[*mo - 1] + (*mo == 2 && leap ? 1 : 0);
  if (*d < 1 || *d > maxd) return std::nullopt;
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t k = 1;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    // A point must be followed by at least one digit.
    if (k == 1) return std::nullopt;
    rest.remove_prefix(k);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto digits = [&](std::size_t p) -> std::optional<int> {
      if (rest[p] < '0' || rest[p] > '9' || rest[p + 1] < '0' || rest[p + 1] > '9') return std::nullopt;
      return (rest[p] - '0') * 10 + (rest[p + 1] - '0');
    };
    auto oh = digits(1), om = digits(4);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // East of UTC is positive and is subtracted at the end: 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Days since the epoch (civil calendar).
  int yy = *y - (*mo <= 2 ? 1 : 0);
  // January and February were counted to the previous year, so each year starts in March and the
  // leap day falls at its end. An era is 400 years, always 146097 days.
  int era = yy / 400;
  int yoe = yy - era * 400;
  int mp = (*mo + 9) % 12;
  // Days before the month in a year that starts in March, plus the day: 1 April has mp 1, (153 +
  // 2) / 5 = 31, so it is day 31 counted from 0.
  int doy = (153 * mp + 2) / 5 + *d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. For 2024-03-01 the era is 5, yoe 24 and doe 8766, so 730485
  // + 8766 - 719468 gives 19783 days.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  // An offset can still lead back before the epoch: 1970-01-01T00:00:00+01:00 gives -3600.
  if (secs < 0) return std::nullopt;
  return secs;
}

// An unreadable candidate date counts as a downgrade, while an unreadable active date blocks
// nothing. Equal dates pass, so the same catalog can be stored again.
bool is_catalog_downgrade(std::string_view candidate, std::string_view active) {
  auto c = parse_rfc3339_utc(candidate);
  if (!c) return true;
  auto a = parse_rfc3339_utc(active);
  return a && *c < *a;
}

Result<std::filesystem::path> catalog_cache_path(const AppHandle& app) {
  auto d = app.app_data_dir();
  if (!d) return fail("Failed to resolve app data dir: " + d.error());
  return *d / "catalog" / "catalog.verified.json";
}

Result<std::filesystem::path> catalog_signature_cache_path(const AppHandle& app) {
  auto d = app.app_data_dir();
  if (!d) return fail("Failed to resolve app data dir: " + d.error());
  return *d / "catalog" / "catalog.verified.json.sig";
}

Status create_catalog_cache_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Failed to create catalog cache dir: " + os_error_text(ec.value()));
  return {};
}

// The temporary name stays in the target's directory, because rename can't cross file systems. The
// random part keeps two writers from sharing one file.
std::filesystem::path catalog_tmp_path(const std::filesystem::path& path) {
  auto p = path;
  p.replace_extension(random_hex(16) + ".tmp");
  return p;
}

// Writes and syncs a temporary file before renaming it over the target, so a reader finds the old
// content or the new, not a half-written file.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = catalog_tmp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("Failed writing verified catalog cache: " + os_error_text(errno));
  if (int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("Failed writing verified catalog cache: " + os_error_text(err));
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first, since unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("Failed finalizing verified catalog cache: " + os_error_text(err));
  }
  return {};
}

// Failures come in two forms: a non-empty error is ready to show, while an empty one means the
// caller must word the message around `transport_error`. A status outside 200 to 299 is a success
// here, returned with an empty body.
Result<std::pair<long, std::string>> fetch_capped(const HttpClient& client, const std::string& url, std::string_view label,
                                                  std::size_t cap, std::string& transport_error) {
  std::string body;
  long status = 0;
  std::optional<std::string> cap_error;
  auto head = [&](const HttpResponseHead& h) {
    status = h.status;
    // Refuses by the announced length before any body is read. The chunk callback counts as well,
    // since the length may be absent or wrong.
    if (status >= 200 && status <= 299 && h.content_length && *h.content_length > cap) {
      cap_error = std::string(label) + " exceeded maximum allowed size.";
      return false;
    }
    return true;
  };
  auto chunk = [&](const char* d, std::size_t n) {
    if (status < 200 || status > 299) return true;  // the body of a refused status is not kept
    // A body of exactly `cap` bytes is still accepted.
    if (body.size() + n > cap) {
      cap_error = std::string(label) + " exceeded maximum allowed size.";
      return false;
    }
    body.append(d, n);
    return true;
  };
  auto r = client.get(url, {}, nullptr, head, chunk);
  // Tested before the client's result, so that stopping the transfer ourselves is reported as the
  // size limit and not as a transport failure.
  if (cap_error) return fail(*cap_error);
  if (!r) {
    // The server had answered with success and the transfer broke afterwards, so this isn't
    // reported as an unreachable host.
    if (r.error().head_received && status >= 200 && status <= 299)
      return fail("Failed reading " + std::string(label) + ": " + r.error().message);
    transport_error = r.error().message;
    return fail(std::string());
  }
  return std::make_pair(status, std::move(body));
}

namespace {

// The network part of a refresh (steps 2 to 10), run on the blocking pool.
Result<std::pair<std::string, std::string>> fetch_and_verify(std::shared_ptr<AppState> state) {
  std::string host(release_host());
  HttpOptions o;
  with_app_user_agent(o);
  o.connect_timeout_ms = 15000;
  o.total_timeout_ms = 30000;  // bounds a dripping server as well
  o.idle_timeout_ms = 0;
  // A redirect thus arrives as a 3xx status and is refused below like any other status outside 200
  // to 299.
  o.follow_redirects = false;
  o.guard_during_transfer = true;  // Air-Gap Mode switched on stops a running fetch
  auto privacy = state->privacy;
  // Given to the client so that Air-Gap Mode is asked about the host there too, not just once at
  // the start of the refresh.
  o.guard = [privacy](std::string_view h) -> std::optional<std::string> {
    if (!privacy) return std::nullopt;
    return air_gap_guard(*privacy, h, "Refresh Ed25519-signed model catalog");
  };
  auto client = HttpClient::build(std::move(o));
  if (!client) return fail("Failed to initialize HTTP client: " + client.error());
  std::string base = "https://" + host;
  std::string terr;
  auto doc = fetch_capped(*client, base + "/stillwend/catalog.json", "Remote catalog", kCatalogCap, terr);
  if (!doc) {
    if (!doc.error().empty()) return fail(doc.error());
    return fail("Could not reach " + host + " for model catalog: " + terr);
  }
  if (doc->first < 200 || doc->first > 299)
    return fail("Signed model catalog is not published yet on " + host + " (HTTP " + std::to_string(doc->first) +
                "). Using built-in certified catalog.");
  auto sig = fetch_capped(*client, base + "/stillwend/catalog.json.sig", "Remote catalog signature", kSignatureCap, terr);
  if (!sig) {
    if (!sig.error().empty()) return fail(sig.error());
    return fail("Could not fetch catalog signature: " + terr);
  }
  if (sig->first < 200 || sig->first > 299)
    return fail("Missing Ed25519 signature for model catalog (HTTP " + std::to_string(sig->first) + "). Refusing unsigned catalog.");
  if (!valid_utf8(sig->second)) return fail("Catalog signature is not valid UTF-8.");
  // The parsed catalog is discarded; the original bytes are returned, because the cached signature
  // matches only those.
  if (auto v = verify_signed_catalog(doc->second, sig->second); !v) return fail(v.error());
  return std::make_pair(std::move(doc->second), std::move(sig->second));
}

// Steps 11 to 16: downgrade check and cache write under the catalog write lock.
Status store_verified(const AppHandle& app, const std::string& doc, const std::string& sig) {
  // Held from loading the active catalog to the last write. Otherwise two refreshes could both
  // pass the check and the older catalog could be written last.
  std::lock_guard l(catalog_write_lock());
  auto parsed = read_signed_model_catalog(doc);
  auto active = load_active_catalog(app);
  // Text that fails to parse is refused with the same message; the test order keeps `parsed` from
  // being read in that case.
  if (!parsed || is_catalog_downgrade(parsed->publishedAt, active.publishedAt))
    return fail("Remote signed catalog is older than the currently active certified catalog. Refusing downgrade.");
  auto doc_path = catalog_cache_path(app);
  if (!doc_path) return fail(doc_path.error());
  auto sig_path = catalog_signature_cache_path(app);
  if (!sig_path) return fail(sig_path.error());
  if (auto c = create_catalog_cache_dir(doc_path->parent_path()); !c) return c;
  if (auto w = write_file_atomically(*doc_path, doc); !w) return w;
  return write_file_atomically(*sig_path, sig);
}

}  // namespace

// Both pointers are taken by value, so the objects stay alive while the coroutine is suspended.
Task<Result<Json>> refresh_signed_catalog(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  std::string host(release_host());
  if (state->privacy) {
    // Asked before any work starts. A refusal here ends the call without a network log entry.
    if (auto refusal = air_gap_guard(*state->privacy, host, "Refresh Ed25519-signed model catalog")) co_return fail(*refusal);
  }
  // Steps after the guard are blocking (two bounded requests, verification, cache write): one job.
  auto work = [app, state]() -> Status {
    auto fetched = fetch_and_verify(state);
    if (!fetched) return fail(fetched.error());
    return store_verified(*app, fetched->first, fetched->second);
  };
  std::string panic_format = "Catalog refresh task panicked: {}";
  Result<Status> job = co_await run_blocking_caught(std::move(work), std::move(panic_format));
  // Two layers become one: the outer result fails when the job itself broke down, the inner status
  // when fetching, verifying or storing failed.
  Status outcome = job ? *job : Status(fail(job.error()));
  if (state->privacy)
    append_network_log(*state->privacy, host, "Ed25519-signed model catalog check", outcome ? "verified" : "unavailable/rejected");
  if (!outcome) co_return fail(outcome.error());
  // Built after the job has ended, so it follows the cache write.
  auto status = build_catalog_status(*app, *state);
  if (!status) co_return fail(status.error());
  co_return serialize_catalog_status(*status);
}

}  // namespace sw
