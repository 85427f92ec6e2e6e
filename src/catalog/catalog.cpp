/*
 * Builds the built-in model list and converts file specs and catalog entries to and from JSON.
 * Small helpers fill a ModelFileSpec with its digest and two download addresses, and
 * make_catalog_entry flattens a primary spec into an entry and attaches the optional draft and
 * vision companions. On the way in, the read functions parse the text and hand the root node to
 * the decode functions, which stop at the first bad field. The serializers and decoders use the
 * same key names, so a key has to change on both sides together.
 */
#include "catalog/catalog.h"

#include "catalog/catalog_reader.h"
#include "util/checked_json.h"
#include "catalog/integrity.h"
#include "catalog/published_digests.h"

#ifndef STILLWEND_RELEASE_HOST
// Applies only when the build defines no host of its own. The value is a bare host name, since
// builtin_spec adds the scheme and the path.
#define STILLWEND_RELEASE_HOST "releases.stillwend.app"
#endif
#ifndef STILLWEND_MIRROR_HOST
#define STILLWEND_MIRROR_HOST "huggingface.co"
#endif

namespace sw {

// The view points at a string literal, so it stays valid for the whole run and callers may keep
// it.
std::string_view release_host() { return STILLWEND_RELEASE_HOST; }
std::string_view mirror_host() { return STILLWEND_MIRROR_HOST; }

namespace {

// The published digest of a built-in file, from the build-time list.
std::string builtin_digest(std::string_view id) { return listed_digest(builtin_digest_list(), id); }

// Shared builder behind primary and companion. The order of the statements matters: id and
// filename are moved into the spec only after the digest lookup and both addresses have used them,
// and moving either one earlier would build the wrong text.
ModelFileSpec builtin_spec(std::string id, std::string display, std::string filename, std::uint64_t size,
                           std::string_view repo, std::string_view mirror_file, bool optional) {
  ModelFileSpec s;
  // The optional is filled even when the build list has no digest for this id; it then holds an
  // empty text, which published_digest refuses because it is not 64 hex digits. Presence of the
  // field therefore does not prove that a digest was published.
  s.expectedSha256 = builtin_digest(id);
  s.id = std::move(id);
  s.displayName = std::move(display);
  s.downloadUrl = "https://" + std::string(release_host()) + "/stillwend/models/" + filename;
  // An empty mirror_file means the mirror uses the local filename. Otherwise the two differ: the
  // Gemma 4 31B projector is stored locally as gemma-4-31B-mmproj-F16.gguf but fetched from its
  // repo as mmproj-F16.gguf.
  s.officialDownloadUrl = "https://" + std::string(mirror_host()) + "/unsloth/" + std::string(repo) + "/resolve/main/" +
                          std::string(mirror_file.empty() ? std::string_view(filename) : mirror_file) + "?download=true";
  s.filename = std::move(filename);
  s.expectedSizeBytes = size;
  s.optional = optional;
  s.license = "Apache-2.0";
  return s;
}

// The main weights of an entry: marked as not optional, with the same filename on the mirror as on
// disk.
ModelFileSpec primary(std::string id, std::string display, std::string filename, std::uint64_t size, std::string_view repo) {
  return builtin_spec(std::move(id), std::move(display), std::move(filename), size, repo, {}, false);
}
// An extra file that accompanies a primary model and is marked optional. Several mirror repos use
// the same generic projector name, so each companion needs a distinct local filename to live in
// the one models directory.
ModelFileSpec companion(std::string id, std::string display, std::string filename, std::uint64_t size,
                        std::string_view repo, std::string_view mirror_file) {
  return builtin_spec(std::move(id), std::move(display), std::move(filename), size, repo, mirror_file, true);
}

ModelFileSpec spec_gemma_4_26b_a4b_mmproj_f16() {
  return companion("gemma-4-26b-a4b-mmproj-f16", "Gemma 4 26B-A4B Vision Projector (F16)", "gemma-4-26B-A4B-mmproj-F16.gguf",
                   1193058784, "gemma-4-26B-A4B-it-GGUF", "mmproj-F16.gguf");
}
ModelFileSpec spec_gemma_4_e4b_mmproj_f16() {
  return companion("gemma-4-e4b-mmproj-f16", "Gemma 4 E4B Vision Projector (F16)", "gemma-4-E4B-mmproj-F16.gguf", 990372672,
                   "gemma-4-E4B-it-GGUF", "mmproj-F16.gguf");
}

}  // namespace

ModelFileSpec spec_inkling_2_mini_ud_q4_k_xl() {
  return primary("inkling-2-mini-ud-q4-k-xl", "Inkling 2 Mini (UD-Q4_K_XL)", "Inkling-2-Mini-UD-Q4_K_XL.gguf", 17629760736,
                 "Inkling-2-Mini-GGUF");
}
// The file is 1896004224 bytes smaller than the UD-Q4_K_XL one (17629760736 minus 15733756512),
// which is the saving of about 2 GB that its catalog summary mentions.
ModelFileSpec spec_inkling_2_mini_ud_iq4_xs() {
  return primary("inkling-2-mini-ud-iq4-xs", "Inkling 2 Mini (UD-IQ4_XS)", "Inkling-2-Mini-UD-IQ4_XS.gguf", 15733756512,
                 "Inkling-2-Mini-GGUF");
}
ModelFileSpec spec_inkling_2_mini_ud_q3_k_xl() {
  return primary("inkling-2-mini-ud-q3-k-xl", "Inkling 2 Mini (UD-Q3_K_XL)", "Inkling-2-Mini-UD-Q3_K_XL.gguf", 13631779296,
                 "Inkling-2-Mini-GGUF");
}
ModelFileSpec spec_qwen3_5_9b_ud_q5_k_xl() {
  return primary("qwen3.5-9b-ud-q5-k-xl", "Qwen3.5 9B (UD-Q5_K_XL)", "Qwen3.5-9B-UD-Q5_K_XL.gguf", 6743680224, "Qwen3.5-9B-GGUF");
}
ModelFileSpec spec_qwen3_4b_q4_k_m() {
  return primary("qwen3-4b-q4-k-m", "Qwen3 4B (Q4_K_M)", "Qwen3-4B-Q4_K_M.gguf", 2497281312, "Qwen3-4B-GGUF");
}
ModelFileSpec spec_dspark_inkling_2_mini_q8_0() {
  // The empty last argument makes the mirror name equal to the local filename, unlike the vision
  // projectors.
  return companion("dspark-inkling-2-mini-q8-0", "DSpark Draft Model (Q8_0)", "dspark-Inkling-2-Mini-Q8_0.gguf", 503889952,
                   "Inkling-2-Mini-GGUF", {});
}
ModelFileSpec spec_inkling_2_mini_mmproj_f16() {
  return companion("inkling-2-mini-mmproj-f16", "Inkling 2 Mini Vision Projector (F16)", "inkling-2-mini-mmproj-F16.gguf",
                   639348160, "Inkling-2-Mini-GGUF", "mmproj-F16.gguf");
}
ModelFileSpec spec_qwen3_5_9b_mmproj_f16() {
  return companion("qwen3.5-9b-mmproj-f16", "Qwen3.5 9B Vision Projector (F16)", "qwen3.5-9b-mmproj-F16.gguf", 918166080,
                   "Qwen3.5-9B-GGUF", "mmproj-F16.gguf");
}
ModelFileSpec spec_gemma_4_31b_mmproj_f16() {
  return companion("gemma-4-31b-mmproj-f16", "Gemma 4 31B Vision Projector (F16)", "gemma-4-31B-mmproj-F16.gguf", 1198957024,
                   "gemma-4-31B-it-GGUF", "mmproj-F16.gguf");
}

// Flattens the primary spec into the entry's own fields. Two things are lost on the way: the
// optional flag, and the difference between a missing digest and an empty one, because the entry
// stores a plain string. The spec is taken by value so that its strings can be moved out.
CatalogModelEntry make_catalog_entry(ModelFileSpec p, std::uint64_t minRamGb, bool requiresGpu, std::uint32_t recommendedCtx,
                                     std::string category, std::string summary, std::optional<ModelFileSpec> draft,
                                     std::optional<ModelFileSpec> visionMmproj) {
  CatalogModelEntry e;
  e.id = std::move(p.id);
  e.displayName = std::move(p.displayName);
  e.filename = std::move(p.filename);
  e.downloadUrl = std::move(p.downloadUrl);
  e.officialDownloadUrl = std::move(p.officialDownloadUrl);
  e.expectedSizeBytes = p.expectedSizeBytes;
  e.expectedSha256 = p.expectedSha256.value_or("");
  e.license = std::move(p.license);
  e.minRamGb = minRamGb;
  e.requiresGpu = requiresGpu;
  e.recommendedCtx = recommendedCtx;
  e.category = std::move(category);
  e.summary = std::move(summary);
  e.draft = std::move(draft);
  e.visionMmproj = std::move(visionMmproj);
  return e;
}

// Returns a fresh list on each call, so callers may move entries out of it, as load_active_catalog
// does. Entries run from the highest memory need to the lowest, 128 GB down to 8 GB, and that
// order carries through to the status rows when the built-in catalog is in force.
std::vector<CatalogModelEntry> builtin_catalog_entries() {
  std::vector<CatalogModelEntry> v;
  v.reserve(11);
  // The three values after the spec are the minimum RAM in GB, the GPU requirement and the
  // recommended context: 128 GB, required, 65536. build_catalog_status names this id directly for
  // the Ultra tier, so renaming it here means renaming it there.
  v.push_back(make_catalog_entry(
      primary("gemma-4-31b-q8-0", "Gemma 4 31B (Q8_0 \u00b7 Ultra)", "gemma-4-31B-it-Q8_0.gguf", 32635677632, "gemma-4-31B-it-GGUF"),
      128, true, 65536, "flagship",
      "Near-lossless 8-bit 31B dense flagship with 64k context & offline vision \u2014 built for 128 GB+ Macs & workstations",
      std::nullopt, spec_gemma_4_31b_mmproj_f16()));
  // This id is also written out in build_catalog_status, as the recommendation for tier S.
  v.push_back(make_catalog_entry(
      primary("gemma-4-31b-ud-q6-k-xl", "Gemma 4 31B (UD-Q6_K_XL)", "gemma-4-31B-it-UD-Q6_K_XL.gguf", 27521338304,
              "gemma-4-31B-it-GGUF"),
      64, true, 49152, "flagship",
      "High-precision 6-bit 31B dense model with 48k context & offline vision \u2014 maximum depth on 64 GB+ GPU machines",
      std::nullopt, spec_gemma_4_31b_mmproj_f16()));
  v.push_back(make_catalog_entry(
      primary("gemma-4-26b-a4b-ud-q6-k-xl", "Gemma 4 26B-A4B MoE (UD-Q6_K_XL)", "gemma-4-26B-A4B-it-UD-Q6_K_XL.gguf",
              23295391456, "gemma-4-26B-A4B-it-GGUF"),
      64, true, 49152, "moe",
      "26B MoE (4B active) at Q6_K_XL precision with offline vision \u2014 blends flagship nuance with fast token speed",
      std::nullopt, spec_gemma_4_26b_a4b_mmproj_f16()));
  // No draft and no projector: both companions are absent, so only the primary file counts towards
  // the installed size.
  v.push_back(make_catalog_entry(
      primary("qwen3-30b-a3b-q6-k", "Qwen3 30B-A3B MoE (Q6_K)", "Qwen3-30B-A3B-Q6_K.gguf", 25092532800, "Qwen3-30B-A3B-GGUF"), 64,
      true, 49152, "moe", "30B MoE (3B active) at Q6_K \u2014 ultra-responsive executive reasoning on 64 GB+ RAM", std::nullopt,
      std::nullopt));
  // Only this entry and the next one carry a draft model. They name the same draft and projector
  // files, so a machine with both quants installed holds each companion once.
  v.push_back(make_catalog_entry(spec_inkling_2_mini_ud_q4_k_xl(), 32, false, 32768, "balanced",
                                 "26.4B MoE (5.4B active, UD-Q4_K_XL, 98.0% fidelity) with speed accelerator & offline vision "
                                 "\u2014 default on 48\u2013128 GB Macs & 64 GB Windows",
                                 spec_dspark_inkling_2_mini_q8_0(), spec_inkling_2_mini_mmproj_f16()));
  v.push_back(make_catalog_entry(spec_inkling_2_mini_ud_iq4_xs(), 32, false, 16384, "balanced",
                                 "26.4B MoE (5.4B active, UD-IQ4_XS, 97.7% fidelity) \u2014 memory-safe default for 32 GB Macs & "
                                 "32 GB Windows laptops (saves ~2 GB RAM)",
                                 spec_dspark_inkling_2_mini_q8_0(), spec_inkling_2_mini_mmproj_f16()));
  // The lower memory floor of 24 GB comes with a GPU requirement, so a 24 GB machine without GPU
  // acceleration is reported as incompatible.
  v.push_back(make_catalog_entry(spec_inkling_2_mini_ud_q3_k_xl(), 24, true, 16384, "balanced",
                                 "26.4B MoE (5.4B active, UD-Q3_K_XL, 96.3% fidelity) with offline vision \u2014 unlocks Inkling 2 "
                                 "Mini on 24 GB Apple Silicon Macs",
                                 std::nullopt, spec_inkling_2_mini_mmproj_f16()));
  v.push_back(make_catalog_entry(spec_qwen3_5_9b_ud_q5_k_xl(), 16, true, 16384, "balanced",
                                 "5-bit Qwen3.5 9B with hybrid linear attention, Thinking Levels & offline vision \u2014 default "
                                 "Quality model for 16 GB Macs & 16 GB GPU laptops",
                                 std::nullopt, spec_qwen3_5_9b_mmproj_f16()));
  v.push_back(make_catalog_entry(
      primary("inkling-2-mini-ud-q2-k-xl", "Inkling 2 Mini (UD-Q2_K_XL \u00b7 Compact)", "Inkling-2-Mini-UD-Q2_K_XL.gguf",
              9138716608, "Inkling-2-Mini-GGUF"),
      16, true, 16384, "moe",
      "Ultra-compact 2-bit Inkling 2 Mini MoE (8.51 GiB) with offline vision \u2014 optional Inkling pick for 16 GB GPU laptops",
      std::nullopt, spec_inkling_2_mini_mmproj_f16()));
  v.push_back(make_catalog_entry(
      primary("gemma-4-e4b-q4-k-m", "Gemma 4 E4B (Q4_K_M)", "gemma-4-E4B-it-Q4_K_M.gguf", 4977171584, "gemma-4-E4B-it-GGUF"), 16,
      true, 16384, "balanced",
      "Ultra-light 4-bit multimodal model (4.64 GiB) with offline vision \u2014 leaves maximum RAM free on 16 GB laptops",
      std::nullopt, spec_gemma_4_e4b_mmproj_f16()));
  // The only entry below 32 GB that does not require a GPU. With 16 GB and no GPU acceleration,
  // the RAM test rules out the two larger CPU-capable entries and the GPU test rules out the
  // others, which leaves this one.
  v.push_back(make_catalog_entry(spec_qwen3_4b_q4_k_m(), 8, false, 16384, "fast",
                                 "Compact 4B dense quant \u2014 instant responses on all devices & responsive CPU-only fallback",
                                 std::nullopt, std::nullopt));
  return v;
}

// Reverse of the flattening in make_catalog_entry, for code that works on file specs. The digest
// comes back as a filled optional even if the entry's text is empty, so test it with
// has_published_digest rather than for presence.
ModelFileSpec entry_primary_spec(const CatalogModelEntry& e) {
  ModelFileSpec s;
  s.id = e.id;
  s.displayName = e.displayName;
  s.filename = e.filename;
  s.downloadUrl = e.downloadUrl;
  s.officialDownloadUrl = e.officialDownloadUrl;
  s.expectedSizeBytes = e.expectedSizeBytes;
  s.expectedSha256 = e.expectedSha256;
  s.optional = false;
  s.license = e.license;
  return s;
}

// Lists primary files only, in entry order; drafts and projectors are left out.
std::vector<ModelFileSpec> catalog_primary_specs(const std::vector<CatalogModelEntry>& entries) {
  std::vector<ModelFileSpec> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(entry_primary_spec(e));
  return out;
}

CatalogModelEntry clone_catalog_entry(const CatalogModelEntry& e) { return e; }

namespace {
// Keeps an unset text apart from an empty one: the first becomes null, the second stays a string.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

Json serialize_model_file_spec(const ModelFileSpec& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["displayName"] = s.displayName;
  j["filename"] = s.filename;
  j["downloadUrl"] = s.downloadUrl;
  j["officialDownloadUrl"] = opt_text(s.officialDownloadUrl);
  j["expectedSizeBytes"] = s.expectedSizeBytes;
  j["expectedSha256"] = opt_text(s.expectedSha256);
  j["optional"] = s.optional;
  j["license"] = s.license;
  return j;
}

// The keys are the ones decode_catalog_entry reads. Missing companions are written as null, so the
// key is present in either case.
Json serialize_catalog_entry(const CatalogModelEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["displayName"] = e.displayName;
  j["filename"] = e.filename;
  j["downloadUrl"] = e.downloadUrl;
  j["officialDownloadUrl"] = opt_text(e.officialDownloadUrl);
  j["expectedSizeBytes"] = e.expectedSizeBytes;
  j["expectedSha256"] = e.expectedSha256;
  j["license"] = e.license;
  j["minRamGb"] = e.minRamGb;
  j["requiresGpu"] = e.requiresGpu;
  j["recommendedCtx"] = e.recommendedCtx;
  j["category"] = e.category;
  j["summary"] = e.summary;
  j["draft"] = e.draft ? serialize_model_file_spec(*e.draft) : Json(nullptr);
  j["visionMmproj"] = e.visionMmproj ? serialize_model_file_spec(*e.visionMmproj) : Json(nullptr);
  return j;
}

// Reads one field into the member of out with the same name, or returns the error from the
// enclosing function. It needs a local called out and a return type that fail can convert to. It
// expands to several statements and declares a local named after the field, so it cannot be the
// body of an if without braces, nor be used twice for one field in the same scope.
#define CJ_TAKE(var, expr)                           \
  auto var##_r = (expr);                             \
  if (!var##_r) return fail(std::move(var##_r.error())); \
  out.var = std::move(*var##_r)

namespace {
// The fields a file spec and a catalog entry share, read in the order both records list them.
template <class Record>
Status take_file_fields(const cjson::ObjectReader& r, Record& out) {
  using namespace cjson;
  // The first field that fails ends the read, so this order decides which error is reported when
  // several fields are bad.
  CJ_TAKE(id, scalar_field<std::string>(r, "id"));
  CJ_TAKE(displayName, scalar_field<std::string>(r, "displayName"));
  CJ_TAKE(filename, scalar_field<std::string>(r, "filename"));
  CJ_TAKE(downloadUrl, scalar_field<std::string>(r, "downloadUrl"));
  CJ_TAKE(officialDownloadUrl, optional_scalar_field<std::string>(r, "officialDownloadUrl"));
  CJ_TAKE(expectedSizeBytes, scalar_field<std::uint64_t>(r, "expectedSizeBytes"));
  return {};
}
}  // namespace

Result<ModelFileSpec> decode_model_file_spec(const cjson::Node& n) {
  using namespace cjson;
  ObjectReader r(n, "struct ModelFileSpec");
  // The reader's own check runs before any field is read, so its error takes precedence over a
  // field error.
  if (auto c = r.check(); !c) return fail(c.error());
  ModelFileSpec out;
  if (auto f = take_file_fields(r, out); !f) return fail(std::move(f.error()));
  // Read here rather than in take_file_fields because the two records differ: this one accepts an
  // absent digest, a catalog entry does not.
  CJ_TAKE(expectedSha256, optional_scalar_field<std::string>(r, "expectedSha256"));
  CJ_TAKE(optional, scalar_field<bool>(r, "optional"));
  CJ_TAKE(license, scalar_field<std::string>(r, "license"));
  return out;
}

namespace {
// Has three outcomes: an absent companion is a success holding an empty optional, a valid one is a
// success holding the spec, and a malformed one is an error that makes the whole entry fail. A
// broken companion is thus never mistaken for a missing one.
Result<std::optional<ModelFileSpec>> optional_spec(const cjson::ObjectReader& r, std::string_view key) {
  const cjson::Node* n = r.find(key);
  if (cjson::absent(n)) return std::optional<ModelFileSpec>{};
  auto s = decode_model_file_spec(*n);
  if (!s) return fail(s.error());
  return std::optional<ModelFileSpec>(std::move(*s));
}
}  // namespace

// Follows the same steps as the file spec decoder, then reads the fields only an entry has. The
// result is returned only after all fields have been read, so a caller never sees a half-filled
// entry.
Result<CatalogModelEntry> decode_catalog_entry(const cjson::Node& n) {
  using namespace cjson;
  ObjectReader r(n, "struct CatalogModelEntry");
  if (auto c = r.check(); !c) return fail(c.error());
  CatalogModelEntry out;
  if (auto f = take_file_fields(r, out); !f) return fail(std::move(f.error()));
  // A catalog entry's digest is required; a file spec's may be absent (a file not yet certified).
  CJ_TAKE(expectedSha256, scalar_field<std::string>(r, "expectedSha256"));
  CJ_TAKE(license, scalar_field<std::string>(r, "license"));
  CJ_TAKE(minRamGb, scalar_field<std::uint64_t>(r, "minRamGb"));
  CJ_TAKE(requiresGpu, scalar_field<bool>(r, "requiresGpu"));
  CJ_TAKE(recommendedCtx, scalar_field<std::uint32_t>(r, "recommendedCtx"));
  CJ_TAKE(category, scalar_field<std::string>(r, "category"));
  CJ_TAKE(summary, scalar_field<std::string>(r, "summary"));
  CJ_TAKE(draft, optional_spec(r, "draft"));
  CJ_TAKE(visionMmproj, optional_spec(r, "visionMmproj"));
  return out;
}

#undef CJ_TAKE

Result<ModelFileSpec> read_model_file_spec(std::string_view text) {
  auto n = cjson::parse(text);
  if (!n) return fail(n.error());
  // The first star opens the Result, the second reaches the root node. The parsed tree stays alive
  // in n until decoding ends, and the returned record owns its strings.
  return decode_model_file_spec(**n);
}

Result<CatalogModelEntry> read_catalog_entry(std::string_view text) {
  auto n = cjson::parse(text);
  if (!n) return fail(n.error());
  return decode_catalog_entry(**n);
}

}  // namespace sw
