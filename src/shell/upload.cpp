#include "shell/upload.h"

#include <sys/random.h>

#include <cstdio>

namespace sw::shell {
namespace {

constexpr std::string_view kPageOrigin = "stillwend://localhost";

// 128 bits from the kernel's generator, as hex.
std::string random_id() {
  std::uint8_t raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (auto b : raw) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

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
  if (e.id.empty()) e.id = random_id();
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

Status resolve_uploads(Json& args, UploadStore& store, std::uint64_t page, UploadStore::Clock::time_point now) {
  if (!args.is_object()) return {};
  for (auto item : args.items()) {
    const std::string& name = item.key();
    Json& value = item.value();
    if (!value.is_object() || value.size() != 1) continue;
    auto ref = value.find(std::string(kUploadReference));
    if (ref == value.end()) continue;
    if (!ref->is_string()) return fail(std::string(UploadStore::kUnknown));
    auto bytes = store.claim(ref->get_ref<const std::string&>(), page, now);
    if (!bytes) return fail(std::move(bytes.error()));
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
