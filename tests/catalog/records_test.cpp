/*
 * Checks the catalog's records: the content of the built-in list, how entries and file specs are
 * written as JSON, and how they are read back from text. The reading tests mainly take a built-in
 * record, write it, change or remove one key and read the result, so writer and reader are tested
 * against each other. Reading gives either a record or an error text with a position, and the
 * wording of those texts is checked too.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace sw {
namespace {

// Entry 10 has neither draft nor projector, so both keys are written as null. Each call builds a
// new object, which callers may alter freely.
Json entry_json() {
  Json j = serialize_catalog_entry(builtin_catalog_entries()[10]);
  return j;
}

TEST(CatalogRecords, BuiltinListShape) {
  auto v = builtin_catalog_entries();
  // A fatal assertion, because the loop and the fixed indexes below read up to element 10.
  ASSERT_EQ(v.size(), 11u);
  const char* ids[] = {"gemma-4-31b-q8-0", "gemma-4-31b-ud-q6-k-xl", "gemma-4-26b-a4b-ud-q6-k-xl", "qwen3-30b-a3b-q6-k",
                       "inkling-2-mini-ud-q4-k-xl", "inkling-2-mini-ud-iq4-xs", "inkling-2-mini-ud-q3-k-xl",
                       "qwen3.5-9b-ud-q5-k-xl", "inkling-2-mini-ud-q2-k-xl", "gemma-4-e4b-q4-k-m", "qwen3-4b-q4-k-m"};
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(v[i].id, ids[i]);
    // Only entries 4 and 5 have a draft, and only 3 and 10 lack a projector.
    EXPECT_EQ(v[i].draft.has_value(), i == 4 || i == 5) << i;
    EXPECT_EQ(v[i].visionMmproj.has_value(), i != 3 && i != 10) << i;
    EXPECT_EQ(v[i].downloadUrl, "https://" + std::string(release_host()) + "/stillwend/models/" + v[i].filename);
    EXPECT_EQ(v[i].license, "Apache-2.0");
  }
  // Entries that share a draft or a projector must describe it with equal specs.
  EXPECT_EQ(v[4].draft, v[5].draft);
  EXPECT_EQ(v[4].visionMmproj, v[5].visionMmproj);
  EXPECT_EQ(v[0].visionMmproj, v[1].visionMmproj);
  EXPECT_EQ(v[4].visionMmproj, v[8].visionMmproj);
  EXPECT_EQ(v[6].visionMmproj->id, "inkling-2-mini-mmproj-f16");
  EXPECT_TRUE(v[4].visionMmproj->optional);
  EXPECT_EQ(*v[4].visionMmproj->officialDownloadUrl,
            "https://" + std::string(mirror_host()) + "/unsloth/Inkling-2-Mini-GGUF/resolve/main/mmproj-F16.gguf?download=true");
  EXPECT_EQ(v[0].displayName, "Gemma 4 31B (Q8_0 \u00b7 Ultra)");
  auto p = entry_primary_spec(v[10]);
  // An entry's own file is required, so its spec is not optional, unlike the projector's above.
  EXPECT_FALSE(p.optional);
  EXPECT_TRUE(p.expectedSha256.has_value());
  EXPECT_TRUE(p.officialDownloadUrl.has_value());
  EXPECT_EQ(catalog_primary_specs(v).size(), 11u);
}

TEST(CatalogRecords, BuiltinDigestsFailClosedWithoutPublishedValues) {
  // Without a build-time digest a built-in file carries an empty digest, never an absent one, so a
  // download or load of it can never be verified.
  for (const auto& e : builtin_catalog_entries()) {
    // The difference matters to the hash job: with an absent digest it compares nothing and
    // reports Verified, while an empty one is refused.
    if (e.visionMmproj) {
      EXPECT_TRUE(e.visionMmproj->expectedSha256.has_value());
    }
    if (e.draft) {
      EXPECT_TRUE(e.draft->expectedSha256.has_value());
    }
  }
}

TEST(CatalogRecords, WritingKeepsKeyOrderAndNulls) {
  Json j = entry_json();
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so this checks their order as well as their presence. A
  // Json type that sorted its keys would put category first and fail.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"id", "displayName", "filename", "downloadUrl", "officialDownloadUrl", "expectedSizeBytes",
                                   "expectedSha256", "license", "minRamGb", "requiresGpu", "recommendedCtx", "category",
                                   "summary", "draft", "visionMmproj"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["draft"].is_null());
  EXPECT_TRUE(j["visionMmproj"].is_null());
  auto spec = serialize_model_file_spec(spec_dspark_inkling_2_mini_q8_0());
  EXPECT_EQ(spec.begin().key(), "id");
  EXPECT_EQ((--spec.end()).key(), "license");
}

TEST(CatalogRecords, ReadRoundTripWithNullsAndUnknownKeys) {
  Json j = entry_json();
  j["officialDownloadUrl"] = nullptr;
  // A key that the record does not have is ignored when reading.
  j["notes"] = Json::array({1, 2});
  auto e = read_catalog_entry(j.dump());
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->officialDownloadUrl);
  EXPECT_FALSE(e->draft);
  EXPECT_TRUE(serialize_catalog_entry(*e)["officialDownloadUrl"].is_null());
  Json s = serialize_model_file_spec(spec_qwen3_5_9b_mmproj_f16());
  // In a file spec, a missing expectedSha256 and a null one both read as no digest. In a catalog
  // entry the key must be present, as the reading errors below show.
  s.erase("expectedSha256");
  auto r = read_model_file_spec(s.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->expectedSha256);
  s["expectedSha256"] = nullptr;
  EXPECT_FALSE(read_model_file_spec(s.dump())->expectedSha256);
}

TEST(CatalogRecords, ReadingErrors) {
  struct Case {
    std::string text;
    std::string want_prefix;
  };
  auto without = [](const char* key) {
    Json j = entry_json();
    j.erase(key);
    return j.dump();
  };
  auto with = [](const char* key, Json v) {
    Json j = entry_json();
    j[key] = std::move(v);
    return j.dump();
  };
  Json spec = serialize_model_file_spec(spec_qwen3_4b_q4_k_m());
  spec.erase("optional");
  // Positions count from 1. In the duplicate case, column 14 is the closing quote of the second
  // "id". In the trailing case the object closes at column 10 and x stands at 12, and this is
  // reported although other fields are missing. 4294967296 is one more than a u32 can hold.
  std::vector<Case> cases = {
      {without("summary"), "missing field `summary` at line 1 column "},
      {without("expectedSha256"), "missing field `expectedSha256`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {with("recommendedCtx", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("expectedSizeBytes", -1), "invalid value: integer `-1`, expected u64"},
      {with("requiresGpu", 1), "invalid type: integer `1`, expected a boolean"},
      {with("minRamGb", "8"), "invalid type: string \"8\", expected u64"},
      {with("summary", nullptr), "invalid type: null, expected a string"},
      {with("draft", 5), "invalid type: integer `5`, expected struct ModelFileSpec"},
      {"[1]", "invalid type: sequence, expected struct CatalogModelEntry"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_catalog_entry(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  auto r = read_model_file_spec(spec.dump());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("missing field `optional`")) << r.error();
  // 64-bit bounds: the largest value reads, one past it does not.
  auto big = read_catalog_entry(with("expectedSizeBytes", 18446744073709551615ull));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->expectedSizeBytes, 18446744073709551615ull);
  Json t = entry_json();
  std::string text = t.dump();
  // The quoted key and its colon are 20 characters, so pos lands on the first digit. The number is
  // replaced in the text because 18446744073709551616 is too large for a 64-bit integer in the
  // Json object.
  auto pos = text.find("\"expectedSizeBytes\":") + 20;
  text.replace(pos, text.find(',', pos) - pos, "18446744073709551616");
  EXPECT_FALSE(read_catalog_entry(text));
}

}  // namespace
}  // namespace sw
