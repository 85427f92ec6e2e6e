#include "shell/upload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/secure.h"

namespace sw::shell {
namespace {

constexpr std::string_view kPageOrigin = "stillwend://localhost";

// Compares without stopping at the first difference, so the time taken tells nothing of the key.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

Result<UploadTarget> upload_request(std::string_view method, std::string_view uri, std::string_view origin,
                                    std::string_view bridge_key, bool own_view) {
  static constexpr std::string_view kForeign = "Uploads are accepted only from the application's own page.";
  if (!own_view || origin != kPageOrigin || !uri.starts_with(kUploadBase)) return fail(std::string(kForeign));
  auto rest = uri.substr(kUploadBase.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || !same_secret(rest.substr(0, slash), bridge_key)) return fail(std::string(kForeign));
  if (method != "POST") return fail("An upload must be sent with POST.");
  rest = rest.substr(slash + 1);
  UploadTarget t;
  static constexpr std::string_view kNew = "new/", kNewFloats = "f32/";  // the same length
  const bool floats = rest.starts_with(kNewFloats);
  const bool fresh = floats || rest.starts_with(kNew);
  auto digits = fresh ? rest.substr(kNew.size()) : rest;
  const std::string_view allowed = fresh ? "0123456789" : "0123456789abcdef";
  if (digits.empty() || digits.size() > (fresh ? 12u : 32u) || digits.find_first_not_of(allowed) != std::string_view::npos)
    return fail("The upload address is not understood.");
  if (fresh) t.size = std::stoull(std::string(digits));
  else t.id = std::string(digits);
  if (floats) {
    if (t.size % sizeof(float) != 0) return fail("The upload address is not understood.");
    t.kind = UploadKind::Floats;
  }
  return t;
}

Result<std::uint64_t> UploadStore::open(std::uint64_t page, std::size_t size, Clock::time_point now, UploadKind kind) {
  std::lock_guard l(mu_);
  expire_locked(now);
  if (entries_.size() >= limits_.max_open)
    return fail("More than " + std::to_string(limits_.max_open) + " uploads are waiting; the upload was refused.");
  auto slot = next_slot_++;
  // The announcement is a bound, not a reservation: memory is taken as the bytes arrive, so
  // announcements alone hold none.
  Entry e{page};
  e.kind = kind;
  e.announced = size;
  e.since = now;
  entries_.emplace(slot, std::move(e));
  return slot;
}

Result<std::uint64_t> UploadStore::resume(std::string_view id, std::uint64_t page, Clock::time_point now) {
  std::lock_guard l(mu_);
  expire_locked(now);
  for (auto& [slot, e] : entries_) {
    if (!e.finished || e.page != page || !same_secret(e.id, id)) continue;
    e.finished = false;
    return slot;
  }
  return fail(std::string(kUnknown));
}

namespace {

// What an upload may keep: one value more than a command or a message accepts, so the excess shows.
std::size_t kept_bytes(const UploadLimits& limits, UploadKind kind) {
  return kind == UploadKind::Floats ? (limits.max_values + 1) * sizeof(float) : limits.max_bytes + 1;
}

// Room for `n` bytes in the upload's memory, where the next piece is read. The first bytes take room
// for all the upload announced (up to what it may keep), so it fills without being moved.
std::uint8_t* room_for(std::vector<std::uint8_t>& bytes, std::vector<float>& floats, UploadKind kind,
                       std::size_t whole, std::size_t n) {
  if (kind == UploadKind::Floats) {
    const std::size_t count = (n + sizeof(float) - 1) / sizeof(float);
    if (floats.capacity() < count) floats.reserve(std::max(count, (whole + sizeof(float) - 1) / sizeof(float)));
    floats.resize(count);
    return reinterpret_cast<std::uint8_t*>(floats.data());
  }
  if (bytes.capacity() < n) bytes.reserve(std::max(n, whole));
  bytes.resize(n);
  return bytes.data();
}

}  // namespace

Status UploadStore::read_piece(std::uint64_t slot, const PieceReader& read) {
  std::lock_guard l(mu_);
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.finished) return fail(std::string(kReloaded));
  auto& e = it->second;
  if (e.full) return {};
  const std::size_t keep = kept_bytes(limits_, e.kind);
  const std::size_t bound = std::min(kMaxPieceBytes, e.announced - e.filled);
  const std::size_t want = std::min(bound, keep - e.filled);
  std::uint8_t* at = room_for(e.bytes, e.floats, e.kind, std::min(e.announced, keep), e.filled + want) + e.filled;
  std::size_t got = 0;
  while (got < want) {
    auto n = read(std::span(at + got, want - got));
    if (!n) {
      entries_.erase(it);
      return fail(std::move(n.error()));
    }
    if (*n == 0) break;
    got += *n;
  }
  e.filled += got;
  if (got == want && want < bound) {
    e.full = true;  // the rest is not read
  } else if (got == bound) {
    // One byte more than the bound refuses the piece; nothing after it is read.
    std::uint8_t extra = 0;
    auto n = read(std::span(&extra, 1));
    if (!n || *n > 0) {
      entries_.erase(it);
      return fail(n ? std::string(kPieceTooLarge) : std::move(n.error()));
    }
  }
  room_for(e.bytes, e.floats, e.kind, 0, e.filled);
  return {};
}

Status UploadStore::append(std::uint64_t slot, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  return read_piece(slot, [&](std::span<std::uint8_t> room) -> Result<std::size_t> {
    const std::size_t n = std::min(room.size(), bytes.size() - at);
    if (n > 0) std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
    return n;
  });
}

Result<std::string> UploadStore::finish(std::uint64_t slot, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.finished) return fail(std::string(kReloaded));
  auto& e = it->second;
  e.finished = true;
  e.since = now;
  if (e.id.empty()) e.id = random_hex(16);  // 128 random bits
  return e.id;
}

void UploadStore::abandon(std::uint64_t slot) {
  std::lock_guard l(mu_);
  entries_.erase(slot);
}

std::map<std::uint64_t, UploadStore::Entry>::iterator UploadStore::find_finished(std::string_view id, std::uint64_t page,
                                                                                 Clock::time_point now) {
  expire_locked(now);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto& e = it->second;
    if (!e.finished || !same_secret(e.id, id)) continue;
    return e.page == page ? it : entries_.end();
  }
  return entries_.end();
}

Result<std::vector<std::uint8_t>> UploadStore::claim(std::string_view id, std::uint64_t page, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = find_finished(id, page, now);
  if (it == entries_.end() || it->second.kind != UploadKind::Bytes) return fail(std::string(kUnknown));
  auto bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

Result<std::vector<float>> UploadStore::claim_floats(std::string_view id, std::uint64_t page, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = find_finished(id, page, now);
  if (it == entries_.end() || it->second.kind != UploadKind::Floats) return fail(std::string(kUnknown));
  const bool whole = it->second.filled % sizeof(float) == 0;
  auto floats = std::move(it->second.floats);
  entries_.erase(it);
  if (!whole) return fail(std::string(kRagged));
  return floats;
}

void UploadStore::new_page(std::uint64_t page) {
  std::lock_guard l(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.page != page; });
}

void UploadStore::expire(Clock::time_point now) {
  std::lock_guard l(mu_);
  expire_locked(now);
}

void UploadStore::expire_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.finished && now - kv.second.since >= limits_.unclaimed; });
}

std::size_t UploadStore::open_count() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

namespace {

// One single-precision sample as the message reader reads the page's JSON text of it. JSON has no
// infinities (the page writes null). A number with a fraction is written in the fewest digits that
// read back as the same double, so it is read as that double. A whole number below 10^21 is written
// as digits without a fraction, read as an integer while it fits one: below 2^53 the digits are the
// value's own; above, they are the fewest digits that read back as it, padded with zeros, which may
// not fit where the value would. Those few are written out and read as the page's text would be.
Json sample_value(float f) {
  const double d = f;
  if (std::isinf(d) || std::isnan(d)) return Json(nullptr);
  if (d != std::trunc(d) || std::fabs(d) >= 1e21) return Json(d);
  if (std::fabs(d) < 9007199254740992.0) {
    if (d >= 0) return Json(static_cast<std::uint64_t>(d));  // -0 too: the page writes 0
    return Json(static_cast<std::int64_t>(d));
  }
  char sci[32];
  auto end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));  // [-]d[.ddd]e+XX
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  const auto significant = digits.size() - (digits[0] == '-' ? 1 : 0);
  digits.append(static_cast<std::size_t>(exponent + 1) - significant, '0');
  return Json::parse(digits);
}

void samples_list(Json& value, const std::vector<std::uint8_t>& bytes) {
  const std::size_t n = bytes.size() / sizeof(float);
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, bytes.data() + i * sizeof(float), sizeof f);
    items.push_back(sample_value(f));
  }
  value = std::move(list);
}

// One reference among the arguments, and what it claimed.
struct Claimed {
  std::string name;
  std::string_view kind;  // kUploadReference, kSamplesReference or kFloatsReference
  std::vector<std::uint8_t> bytes;
  std::vector<float> floats;
  // Values it becomes: a list's numbers or the samples; none for `bytes`, which stays bytes.
  std::size_t values() const {
    if (kind == kFloatsReference) return floats.size();
    if (kind == kSamplesReference) return bytes.size() / sizeof(float);
    return name == "bytes" ? 0 : bytes.size();
  }
};

}  // namespace

Status resolve_uploads(Json& args, FloatArgs& floats, UploadStore& store, std::uint64_t page,
                       UploadStore::Clock::time_point now) {
  if (!args.is_object()) return {};
  // Every reference is claimed first (moved out of the store, not copied), so the cap is checked over
  // all of them before any list is made.
  std::vector<Claimed> claimed;
  for (auto item : args.items()) {
    Json& value = item.value();
    if (!value.is_object() || value.size() != 1) continue;
    std::string_view kind;
    for (auto k : {kUploadReference, kSamplesReference, kFloatsReference})
      if (value.contains(std::string(k))) kind = k;
    if (kind.empty()) continue;
    const Json& ref = value.find(std::string(kind)).value();
    if (!ref.is_string()) return fail(std::string(UploadStore::kUnknown));
    Claimed c{item.key(), kind, {}, {}};
    const auto& id = ref.get_ref<const std::string&>();
    if (kind == kFloatsReference) {
      auto got = store.claim_floats(id, page, now);
      if (!got) return fail(std::move(got.error()));
      c.floats = std::move(*got);
    } else {
      auto got = store.claim(id, page, now);
      if (!got) return fail(std::move(got.error()));
      if (kind == kSamplesReference && got->size() % sizeof(float) != 0) return fail(std::string(UploadStore::kRagged));
      c.bytes = std::move(*got);
    }
    claimed.push_back(std::move(c));
  }
  std::size_t values = 0;
  for (const auto& c : claimed) values += c.values();
  if (const auto cap = store.limits().max_values; values > cap)
    return fail("The command message holds more than " + std::to_string(cap) + " values and was refused.");
  for (auto& c : claimed) {
    if (c.kind == kFloatsReference) {
      args.erase(c.name);
      floats[c.name] = std::move(c.floats);
      continue;
    }
    Json& value = args[c.name];
    if (c.kind == kSamplesReference) {
      samples_list(value, c.bytes);
    } else if (c.name == "bytes") {
      value = Json::binary(std::move(c.bytes));
    } else {
      // Elsewhere a list of numbers, as the message would have held it.
      Json list = Json::array();
      auto& items = list.get_ref<Json::array_t&>();
      items.reserve(c.bytes.size());
      for (auto b : c.bytes) items.emplace_back(b);
      value = std::move(list);
    }
    c.bytes = {};  // freed as soon as its list is made
  }
  return {};
}

}  // namespace sw::shell
