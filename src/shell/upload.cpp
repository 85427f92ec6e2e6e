#include "shell/upload.h"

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
  static constexpr std::string_view kNew = "new/";
  const bool fresh = rest.starts_with(kNew);
  auto digits = fresh ? rest.substr(kNew.size()) : rest;
  const std::string_view allowed = fresh ? "0123456789" : "0123456789abcdef";
  if (digits.empty() || digits.size() > (fresh ? 12u : 32u) || digits.find_first_not_of(allowed) != std::string_view::npos)
    return fail("The upload address is not understood.");
  if (fresh) t.size = std::stoull(std::string(digits));
  else t.id = std::string(digits);
  return t;
}

Result<std::uint64_t> UploadStore::open(std::uint64_t page, std::size_t size, Clock::time_point now) {
  std::lock_guard l(mu_);
  expire_locked(now);
  if (entries_.size() >= limits_.max_open)
    return fail("More than " + std::to_string(limits_.max_open) + " uploads are waiting; the upload was refused.");
  auto slot = next_slot_++;
  // Nothing is reserved for what it announces: memory is taken as the bytes arrive, so announcements
  // alone hold none.
  (void)size;
  entries_.emplace(slot, Entry{page, {}, false, false, now, {}});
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

bool UploadStore::append(std::uint64_t slot, std::span<const std::uint8_t> bytes) {
  std::lock_guard l(mu_);
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.finished || it->second.full) return false;
  auto& e = it->second;
  const std::size_t room = limits_.max_bytes + 1 - e.bytes.size();
  if (bytes.size() >= room) {
    e.bytes.insert(e.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(room));
    e.full = true;
    return false;
  }
  e.bytes.insert(e.bytes.end(), bytes.begin(), bytes.end());
  return true;
}

Result<std::string> UploadStore::finish(std::uint64_t slot, Clock::time_point now) {
  std::lock_guard l(mu_);
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.finished) return fail("The page was reloaded while the upload was read.");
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

Result<std::vector<std::uint8_t>> UploadStore::claim(std::string_view id, std::uint64_t page, Clock::time_point now) {
  std::lock_guard l(mu_);
  expire_locked(now);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    auto& e = it->second;
    if (!e.finished || !same_secret(e.id, id)) continue;
    if (e.page != page) break;
    auto bytes = std::move(e.bytes);
    entries_.erase(it);
    return bytes;
  }
  return fail(std::string(kUnknown));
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

Status samples_list(Json& value, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % sizeof(float) != 0) return fail("The samples sent beside the command are not whole numbers of 4 bytes.");
  const std::size_t n = bytes.size() / sizeof(float);
  if (n > kMaxMessageValues)
    return fail("The command message holds more than " + std::to_string(kMaxMessageValues) + " values and was refused.");
  Json list = Json::array();
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, bytes.data() + i * sizeof(float), sizeof f);
    items.push_back(sample_value(f));
  }
  value = std::move(list);
  return {};
}

}  // namespace

Status resolve_uploads(Json& args, UploadStore& store, std::uint64_t page, UploadStore::Clock::time_point now) {
  if (!args.is_object()) return {};
  for (auto item : args.items()) {
    const std::string& name = item.key();
    Json& value = item.value();
    if (!value.is_object() || value.size() != 1) continue;
    const bool samples = value.contains(std::string(kSamplesReference));
    auto ref = value.find(std::string(samples ? kSamplesReference : kUploadReference));
    if (ref == value.end()) continue;
    if (!ref->is_string()) return fail(std::string(UploadStore::kUnknown));
    auto bytes = store.claim(ref->get_ref<const std::string&>(), page, now);
    if (!bytes) return fail(std::move(bytes.error()));
    if (samples) {
      if (auto s = samples_list(value, *bytes); !s) return s;
      continue;
    }
    if (name == "bytes") {
      value = Json::binary(std::move(*bytes));
      continue;
    }
    // Elsewhere a list of numbers, as the message would have held it, with the message's value cap.
    if (bytes->size() > kMaxMessageValues)
      return fail("The command message holds more than " + std::to_string(kMaxMessageValues) + " values and was refused.");
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(bytes->size());
    for (auto b : *bytes) items.emplace_back(b);
    value = std::move(list);
  }
  return {};
}

}  // namespace sw::shell
