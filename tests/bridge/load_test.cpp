// Loading: bad files, error buffers, abort, projector and draft stages.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge_internal.h"
#include "bridge_test_util.h"

using namespace bt;

TEST(BridgeLoad, RefusesBadInputWithItsSentence) {
  char err[1024];
  // Null parameters and an empty path are refused with the same sentence.
  EXPECT_EQ(llama_bridge_load(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "Invalid model path");
  llama_bridge_load_params p{};
  p.model_path = "";
  EXPECT_EQ(llama_bridge_load(&p, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "Invalid model path");

  // A suffix on an existing fixture's path gives a name that does not exist.
  const std::string missing = fixture(Fixture::NotGguf) + ".missing";
  for (const std::string& path : {fixture(Fixture::NotGguf), fixture(Fixture::Truncated), missing}) {
    Handle h({.model = path});
    EXPECT_EQ(h.h, nullptr) << path;
    // The captured llama.cpp error log explains the failure.
    EXPECT_NE(h.err.find("error"), std::string::npos) << path << ": " << h.err;
  }
}

TEST(BridgeLoad, ErrorTextIsTruncatedAndTerminated) {
  // Eight bytes hold the first seven characters of "Invalid model path" and the terminator, hence
  // "Invalid".
  char err[8];
  // Filled with a non-zero byte so that a terminator found afterwards must have been written by
  // the load.
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(llama_bridge_load(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "Invalid");
  // With room for one byte, the terminator takes it and no text is left.
  char one = 'x';
  EXPECT_EQ(llama_bridge_load(nullptr, &one, 1), nullptr);
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(llama_bridge_load(nullptr, nullptr, 100), nullptr);  // no buffer: nothing written
}

TEST(BridgeLoad, AbortFlagRefusesLoadsUntilReset) {
  llama_bridge_request_abort();
  Handle aborted({.model = fixture(Fixture::Chat)});
  // The flag belongs to no handle and stays set until it is reset. Resetting it before the checks
  // keeps a failure here from refusing the loads of later tests.
  llama_bridge_reset_abort();
  EXPECT_EQ(aborted.h, nullptr);
  EXPECT_EQ(aborted.err, "Model load aborted");
  Handle ok({.model = fixture(Fixture::Chat)});
  EXPECT_NE(ok.h, nullptr) << ok.err;
}

TEST(BridgeLoad, DefaultsAndReadBackSizes) {
  // Zeroed parameters ask for the defaults; the context size is left at 0 and reads back as 16384.
  llama_bridge_load_params p{};
  const std::string path = fixture(Fixture::Chat);
  p.model_path = path.c_str();
  p.n_batch = 256;
  p.n_ubatch = 1024;  // the batch is raised to the micro-batch
  char err[1024];
  llama_bridge* h = llama_bridge_load(&p, err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(h->n_ctx, 16384u);
  EXPECT_EQ(h->n_batch, 1024u);
  EXPECT_EQ(h->n_ubatch, 1024u);
  EXPECT_FALSE(llama_bridge_has_draft(h));
  EXPECT_FALSE(llama_bridge_has_vision(h));
  llama_bridge_free(h);
  // Both queries and the free accept a null handle, so a caller can use them after a failed load.
  EXPECT_FALSE(llama_bridge_has_vision(nullptr));
  EXPECT_FALSE(llama_bridge_has_draft(nullptr));
  llama_bridge_free(nullptr);
}

// Vision is optional: with a broken, foreign or missing projector the handle still loads and
// merely reports that it has none.
TEST(BridgeLoad, ProjectorFailuresNeverFailTheLoad) {
  struct Case {
    std::string mmproj;
    bool vision;
  } cases[] = {{fixture(Fixture::Mmproj), true},
               {fixture(Fixture::MmprojBroken), false},
               {fixture(Fixture::NotGguf), false},
               {fixture(Fixture::Mmproj) + ".missing", false}};
  for (const auto& c : cases) {
    Handle h({.model = fixture(Fixture::Chat), .mmproj = c.mmproj});
    ASSERT_NE(h.h, nullptr) << c.mmproj << ": " << h.err;
    EXPECT_EQ(llama_bridge_has_vision(h.h), c.vision) << c.mmproj;
  }
}

TEST(BridgeLoad, DraftIsTakenOnlyWhenUsable) {
  struct Case {
    std::string draft;
    int32_t n_draft;
    uint32_t n_ubatch;
    bool has_draft;
    // The draft length the handle ends up with: at most 16, and at most one less than the
    // micro-batch. A request for 50 becomes 16 with a micro-batch of 512 and 7 with one of 8. A
    // micro-batch of 1 leaves 0, so no draft is taken.
    int32_t effective;
  } cases[] = {
      {fixture(Fixture::Draft), 50, 512, true, 16},
      {fixture(Fixture::Draft), 50, 8, true, 7},
      {fixture(Fixture::Draft), 0, 512, false, 0},
      {fixture(Fixture::Draft), 4, 1, false, 0},
      {fixture(Fixture::DraftIncompatible), 4, 512, false, 0},
      {fixture(Fixture::NotGguf), 4, 512, false, 0},
      {fixture(Fixture::Truncated), 4, 512, false, 0},
  };
  for (const auto& c : cases) {
    Handle h({.model = fixture(Fixture::Chat), .draft = c.draft, .n_ubatch = c.n_ubatch, .n_draft = c.n_draft});
    // An unusable draft costs only the speculation; the main model must load in every row.
    ASSERT_NE(h.h, nullptr) << c.draft << ": " << h.err;
    EXPECT_EQ(llama_bridge_has_draft(h.h), c.has_draft) << c.draft << " n_draft " << c.n_draft;
    // A refused draft also sets the length to 0, even where 4 was requested.
    EXPECT_EQ(h.h->n_draft, c.effective) << c.draft;
  }
}
