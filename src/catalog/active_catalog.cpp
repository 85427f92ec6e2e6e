/*
 * Decides which model catalog is in force and turns it into the rows and totals of the model
 * manager. load_active_catalog reads the cached document with its signature and falls back to the
 * built-in list when reading, verifying or dating them fails. build_catalog_status joins that
 * catalog with the files in the models directory, the hardware and the engine state, and
 * serialize_catalog_status renders the result as JSON. This code keeps nothing between calls, so
 * the files are read again for each status.
 */
#include "catalog/active_catalog.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "catalog/plans.h"
#include "catalog/signed_catalog.h"
#include "kernel/engine_status.h"

namespace sw {

namespace {

// No value means the file could not be opened or the stream broke while reading. An empty file is
// still a value and is left for the signature check to judge.
std::optional<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Clamps instead of wrapping: with a at five below the maximum and b at 10, a exceeds the maximum
// minus b, so the maximum is returned. Testing before adding keeps the test itself from
// overflowing.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ActiveCatalog builtin_catalog() {
  return ActiveCatalog{1, kBuiltinCatalogVersion, kBuiltinPublishedAt, builtin_catalog_entries(), "builtin"};
}

}  // namespace

ActiveCatalog load_active_catalog(const AppHandle& app) {
  auto doc_path = catalog_cache_path(app);
  auto sig_path = catalog_signature_cache_path(app);
  if (!doc_path || !sig_path) return builtin_catalog();
  auto doc = read_all(*doc_path);
  auto sig = read_all(*sig_path);
  if (!doc || !sig) return builtin_catalog();
  auto verified = verify_signed_catalog(*doc, *sig);
  if (!verified) return builtin_catalog();
  auto remote_ts = parse_rfc3339_utc(verified->publishedAt);
  auto builtin_ts = parse_rfc3339_utc(kBuiltinPublishedAt);
  // A verified catalog older than the built-in one is dropped, so a stale cache cannot override a
  // newer build. An equal time is accepted.
  if (!remote_ts || *remote_ts < *builtin_ts) return builtin_catalog();

  auto builtin = builtin_catalog_entries();
  std::vector<CatalogModelEntry> merged = std::move(verified->models);
  for (auto& e : merged) {
    for (const auto& b : builtin) {
      if (b.id != e.id) continue;
      // Companions are borrowed only when both entries name the same primary bytes. With another
      // digest the remote entry describes a different file, which the built-in companions may not
      // fit.
      if (same_digest(b.expectedSha256, e.expectedSha256)) {
        if (!e.visionMmproj && b.visionMmproj) e.visionMmproj = b.visionMmproj;
        if (!e.draft && b.draft) e.draft = b.draft;
      }
      break;
    }
  }
  // Built-in models that the remote list lacks are appended after it, so a remote catalog can
  // change an entry but cannot remove one.
  for (auto& b : builtin) {
    bool present = false;
    for (const auto& e : merged) present = present || e.id == b.id;
    if (!present) merged.push_back(std::move(b));
  }
  return ActiveCatalog{verified->schemaVersion, verified->catalogVersion, verified->publishedAt, std::move(merged),
                       "signed_remote"};
}

Result<CatalogStatus> build_catalog_status(const AppHandle& app, AppState& state) {
  auto catalog = load_active_catalog(app);
  auto dir = models_dir(app);
  if (!dir) return fail(dir.error());
  auto plan = current_model_plan(state, app);
  auto quality_default = default_model_plan(state, app, ModelMode::Quality);
  CatalogStatus st;
  st.catalogVersion = catalog.catalogVersion;
  st.source = catalog.source;
  st.hardwareTier = state.hardware_tier;
  st.hardwareTierLabel = tier_label(state.hardware, state.hardware_tier);
  std::set<std::string> counted;
  for (auto& e : catalog.models) {
    CatalogModelStatus row;
    auto p = *dir / e.filename;
    if (is_regular_model_file(p)) {
      row.installed = true;
      row.installedBytes = file_size_or_zero(p);
      st.totalInstalledBytes = sat_add(st.totalInstalledBytes, row.installedBytes);
    }
    for (const auto* c : {&e.draft, &e.visionMmproj}) {
      if (!*c) continue;
      // Rows can share a companion, so its size is added once per filename. The Inkling 2 Mini
      // projector of 639348160 bytes belongs to four built-in entries and still adds that amount
      // once.
      if (!counted.insert((*c)->filename).second) continue;
      auto cp = *dir / (*c)->filename;
      if (is_regular_model_file(cp)) st.totalInstalledBytes = sat_add(st.totalInstalledBytes, file_size_or_zero(cp));
    }
    auto part = partial_file_name(p);
    row.partialBytes = is_regular_model_file(part) ? file_size_or_zero(part) : 0;
    row.compatible = state.hardware.total_ram_gb >= e.minRamGb && (state.hardware.has_gpu_acceleration || !e.requiresGpu);
    row.incompatibilityReason = incompatibility_reason(e, state.hardware);
    auto snap = engine_status_snapshot(state.engine);
    // A running engine that reports its model decides this alone; otherwise the planned primary
    // model is marked.
    row.active = (snap.running && snap.model_id) ? *snap.model_id == e.id : plan.primary.id == e.id;
    // The two fixed ids are in the built-in list, and the merge keeps them present whatever the
    // remote catalog holds.
    if (state.hardware_tier == HardwareTier::Ultra) row.recommendedForDevice = e.id == "gemma-4-31b-q8-0";
    else if (state.hardware_tier == HardwareTier::S) row.recommendedForDevice = e.id == "gemma-4-31b-ud-q6-k-xl";
    else row.recommendedForDevice = e.id == quality_default.primary.id;
    // The move comes last because the checks above still read the entry.
    row.entry = std::move(e);
    st.models.push_back(std::move(row));
  }
  return st;
}

Json serialize_catalog_status(const CatalogStatus& s) {
  Json j = Json::object();
  j["catalogVersion"] = s.catalogVersion;
  j["source"] = s.source;
  j["signatureVerified"] = s.signatureVerified;
  j["hardwareTier"] = tier_name(s.hardwareTier);
  j["hardwareTierLabel"] = s.hardwareTierLabel;
  j["totalInstalledBytes"] = s.totalInstalledBytes;
  Json rows = Json::array();
  for (const auto& r : s.models) {
    Json row = Json::object();
    row["entry"] = serialize_catalog_entry(r.entry);
    row["installed"] = r.installed;
    row["installedBytes"] = r.installedBytes;
    row["partialBytes"] = r.partialBytes;
    row["compatible"] = r.compatible;
    row["incompatibilityReason"] = r.incompatibilityReason ? Json(*r.incompatibilityReason) : Json(nullptr);
    row["active"] = r.active;
    row["recommendedForDevice"] = r.recommendedForDevice;
    rows.push_back(std::move(row));
  }
  j["models"] = std::move(rows);
  return j;
}

}  // namespace sw
