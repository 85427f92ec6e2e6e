// Byte arguments sent as upload bodies: who may upload, how much is kept, and that an upload is
// claimed once, by the document that sent it, before it expires, in the shape the message would
// have carried.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "shell/upload.h"

namespace sw::shell {
namespace {

using Clock = UploadStore::Clock;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Opens, fills and finishes one upload (announcing its body's size, or `announce`); answers its id.
std::string put(UploadStore& store, std::uint64_t page, std::span<const std::uint8_t> body, Clock::time_point now,
                std::optional<std::size_t> announce = {}, UploadKind kind = UploadKind::Bytes) {
  auto slot = store.open(page, announce.value_or(body.size()), now, kind);
  EXPECT_TRUE(slot) << slot.error();
  if (!slot) return {};
  auto s = store.append(*slot, body);
  EXPECT_TRUE(s) << s.error();
  auto id = store.finish(*slot, now);
  EXPECT_TRUE(id) << id.error();
  return id ? *id : std::string();
}

TEST(Upload, RequestsFromElsewhereAreRefused) {
  const std::string base = std::string(kUploadBase) + kKey + "/";
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::string foreign = "Uploads are accepted only from the application's own page.";
  const std::string odd = "The upload address is not understood.";
  struct Case {
    const char* what;
    std::string method, uri, origin;
    bool own_view;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"a new upload", "POST", base + "new/26214400", "stillwend://localhost", true, ""},
      {"the next piece", "POST", base + id, "stillwend://localhost", true, ""},
      {"another origin", "POST", base + "new/1", "https://example.org", true, foreign},
      {"an origin that only starts like ours", "POST", base + "new/1", "stillwend://localhost.example.org", true, foreign},
      {"an opaque origin", "POST", base + "new/1", "null", true, foreign},
      {"no origin", "POST", base + "new/1", "", true, foreign},
      {"another web view", "POST", base + "new/1", "stillwend://localhost", false, foreign},
      {"no key", "POST", std::string(kUploadBase) + "new/1", "stillwend://localhost", true, foreign},
      {"a wrong key", "POST", std::string(kUploadBase) + "0123456789abcdef0123456789abcdee/new/1",
       "stillwend://localhost", true, foreign},
      {"the key alone", "POST", std::string(kUploadBase) + kKey, "stillwend://localhost", true, foreign},
      {"another address", "POST", "ipc://localhost/other/" + kKey + "/new/1", "stillwend://localhost", true, foreign},
      {"a GET", "GET", base + "new/1", "stillwend://localhost", true, "An upload must be sent with POST."},
      {"no size", "POST", base + "new/", "stillwend://localhost", true, odd},
      {"a size that is no number", "POST", base + "new/-1", "stillwend://localhost", true, odd},
      {"an absurd size", "POST", base + "new/1234567890123", "stillwend://localhost", true, odd},
      {"an id with more after it", "POST", base + id + "/x", "stillwend://localhost", true, odd},
      {"an id too long", "POST", base + id + "0", "stillwend://localhost", true, odd},
      {"an id in capitals", "POST", base + "00112233445566778899AABBCCDDEEFF", "stillwend://localhost", true, odd},
  };
  for (const auto& c : cases) {
    auto t = upload_request(c.method, c.uri, c.origin, kKey, c.own_view);
    if (c.refusal.empty()) {
      ASSERT_TRUE(t) << c.what << ": " << t.error();
    } else {
      ASSERT_FALSE(t) << c.what;
      EXPECT_EQ(t.error(), c.refusal) << c.what;
    }
  }
  auto fresh = upload_request("POST", base + "new/26214400", "stillwend://localhost", kKey, true);
  EXPECT_EQ(fresh->id, "");
  EXPECT_EQ(fresh->size, 26'214'400u);
  auto next = upload_request("POST", base + id, "stillwend://localhost", kKey, true);
  EXPECT_EQ(next->id, id);
}

TEST(Upload, PiecesJoinUnderOneIdUntilItIsClaimed) {
  UploadStore store(UploadLimits{.max_bytes = 10, .max_open = 2, .unclaimed = 30s});
  const auto t0 = Clock::now();
  const auto id = put(store, 1, bytes_of("abcd"), t0, 12);
  for (auto piece : {"efgh", "ijkl"}) {
    auto slot = store.resume(id, 1, t0 + 20s);
    ASSERT_TRUE(slot) << slot.error();
    store.append(*slot, bytes_of(piece));
    auto again = store.finish(*slot, t0 + 20s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, id);
  }
  // Each piece renews the time it may wait; the limit counts the whole: "l" is not kept.
  auto got = store.claim(id, 1, t0 + 45s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, bytes_of("abcdefghijk"));
  // Claimed, unknown, another document's or one still being read: no next piece.
  const auto other = put(store, 1, bytes_of("x"), t0);
  auto reading = store.open(1, 0, t0);
  ASSERT_TRUE(reading);
  for (auto [which, page] : {std::pair{id, 1}, std::pair{std::string(32, 'a'), 1}, std::pair{other, 2}}) {
    auto r = store.resume(which, page, t0);
    ASSERT_FALSE(r) << which;
    EXPECT_EQ(r.error(), UploadStore::kUnknown);
  }
  ASSERT_TRUE(store.resume(other, 1, t0));
  EXPECT_FALSE(store.resume(other, 1, t0));  // already being read
}

TEST(Upload, ClaimedOnceByTheSameDocumentBeforeItExpires) {
  UploadStore store(UploadLimits{.max_bytes = 100, .max_open = 8, .unclaimed = 30s});
  const auto t0 = Clock::now();
  const auto body = bytes_of("Tere, wörld");

  // Ids are long, random and distinct.
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto id = put(store, 1, body, t0);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 6u);
  auto it = ids.begin();
  const std::string a = *it++, b = *it++, c = *it++;

  // Once, with the same bytes; a second claim, an unknown id and a near miss are refused alike.
  auto first = store.claim(a, 1, t0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, body);
  for (const auto& wrong : {a, std::string("nope"), std::string(), b.substr(0, 31) + (b[31] == '0' ? "1" : "0")}) {
    auto again = store.claim(wrong, 1, t0);
    ASSERT_FALSE(again) << wrong;
    EXPECT_EQ(again.error(), UploadStore::kUnknown);
  }
  // Another document cannot claim it.
  EXPECT_FALSE(store.claim(b, 2, t0));
  // Just before the time runs out it is there; after it, gone.
  EXPECT_TRUE(store.claim(b, 1, t0 + 29s));
  auto late = store.claim(c, 1, t0 + 30s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), UploadStore::kUnknown);
  // Expiry frees the room of every unclaimed upload.
  store.expire(t0 + 31s);
  EXPECT_EQ(store.open_count(), 0u);
}

TEST(Upload, ANewDocumentDropsEverythingOfTheOldOne) {
  UploadStore store(UploadLimits{.max_bytes = 100, .max_open = 8, .unclaimed = 30s});
  const auto t0 = Clock::now();
  const auto body = bytes_of("abc");
  const auto done = put(store, 1, body, t0);
  auto reading = store.open(1, 2 * body.size(), t0);
  ASSERT_TRUE(reading);
  EXPECT_TRUE(store.append(*reading, body));
  store.new_page(2);
  EXPECT_EQ(store.open_count(), 0u);
  EXPECT_FALSE(store.claim(done, 1, t0));
  EXPECT_FALSE(store.claim(done, 2, t0));
  // The body still being read when the reload came is refused at its end.
  EXPECT_FALSE(store.append(*reading, body));
  auto id = store.finish(*reading, t0);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "The page was reloaded while the upload was read.");
}

// A reader over a body of `size` bytes (never held in memory: byte i is i % 251) that counts what it
// was asked for and hands over.
struct Body {
  std::size_t size = 0;
  std::size_t read = 0;
  UploadStore::PieceReader reader() {
    return [this](std::span<std::uint8_t> room) -> Result<std::size_t> {
      const std::size_t n = std::min(room.size(), size - read);
      for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>((read + i) % 251);
      read += n;
      return n;
    };
  }
};

TEST(Upload, KeepsOneByteMoreThanTheLimitAndStopsReading) {
  UploadStore store(UploadLimits{.max_bytes = 10, .max_open = 8, .unclaimed = 30s});
  const auto t0 = Clock::now();
  struct Case {
    std::vector<std::size_t> pieces;  // sizes of the pieces in turn, announced as their sum
    std::size_t kept;
    std::size_t read;                 // bytes read of all the bodies
  };
  const Case cases[] = {
      {{10}, 10, 10},             // exactly the limit: kept whole, the end of the body seen
      {{4, 6}, 10, 10},
      {{11}, 11, 11},             // one over: kept, no more wanted
      {{6, 6, 6}, 11, 11},        // the second piece crosses: the rest is never read
      {{1'000'000}, 11, 11},      // a large piece: only the first 11 bytes are read
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (auto n : c.pieces) total += n;
    auto slot = store.open(1, total, t0);
    ASSERT_TRUE(slot);
    std::size_t read = 0, offset = 0;
    for (auto n : c.pieces) {
      Body body{n};
      ASSERT_TRUE(store.read_piece(*slot, body.reader()));
      read += body.read;
      offset += n;
    }
    EXPECT_EQ(read, c.read) << c.pieces.size();
    auto id = store.finish(*slot, t0);
    ASSERT_TRUE(id);
    auto got = store.claim(*id, 1, t0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.kept);
    for (std::size_t i = 0, piece = 0, at = 0; i < got->size(); ++i, ++at) {
      if (at == c.pieces[piece]) at = 0, ++piece;
      ASSERT_EQ((*got)[i], at % 251) << i;
    }
  }
}

// A piece larger than 1 MiB, or than what its upload still lacks of its announced size, is refused
// having read one byte past its bound and no more, and the upload is gone with it.
TEST(Upload, APieceIsReadNoFurtherThanItsBound) {
  UploadStore store;
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    std::size_t announced;
    std::vector<std::size_t> pieces;
    bool refused;     // the last piece
    std::size_t read; // bytes read of the last piece
  };
  const Case cases[] = {
      {"a piece of 1 MiB", 3u << 20, {kMaxPieceBytes}, false, kMaxPieceBytes},
      {"a piece of 1 MiB and a byte", 3u << 20, {kMaxPieceBytes + 1}, true, kMaxPieceBytes + 1},
      {"a piece of 1 GiB", 1u << 30, {1u << 30}, true, kMaxPieceBytes + 1},
      {"pieces up to the announced size", 12, {6, 6}, false, 6},
      {"a piece past the announced size", 10, {6, 6}, true, 5},
      {"a piece after the announced size", 6, {6, 1}, true, 1},
      {"a body where none was announced", 0, {1}, true, 1},
      {"an empty body where none was announced", 0, {0}, false, 0},
  };
  for (const auto& c : cases) {
    auto slot = store.open(1, c.announced, t0);
    ASSERT_TRUE(slot) << c.what;
    Status last;
    Body body;
    for (auto n : c.pieces) {
      body = Body{n};
      last = store.read_piece(*slot, body.reader());
      if (!last) break;
    }
    EXPECT_EQ(body.read, c.read) << c.what;
    if (!c.refused) {
      ASSERT_TRUE(last) << c.what << ": " << last.error();
      auto id = store.finish(*slot, t0);
      ASSERT_TRUE(id) << c.what;
      ASSERT_TRUE(store.claim(*id, 1, t0)) << c.what;
      continue;
    }
    ASSERT_FALSE(last) << c.what;
    EXPECT_EQ(last.error(), UploadStore::kPieceTooLarge) << c.what;
    EXPECT_EQ(store.open_count(), 0u) << c.what;
    EXPECT_FALSE(store.finish(*slot, t0)) << c.what;
  }
}

TEST(Upload, ABoundedNumberOpenAtOnce) {
  UploadStore store(UploadLimits{.max_bytes = 10, .max_open = 3, .unclaimed = 30s});
  const auto t0 = Clock::now();
  const auto body = bytes_of("x");
  const auto id = put(store, 1, body, t0);  // finished, unclaimed
  ASSERT_TRUE(store.open(1, 0, t0));           // being read
  ASSERT_TRUE(store.open(1, 0, t0));
  auto refused = store.open(1, 0, t0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "More than 3 uploads are waiting; the upload was refused.");
  // A claim frees a place; so does expiry of an unclaimed one.
  ASSERT_TRUE(store.claim(id, 1, t0));
  ASSERT_TRUE(put(store, 1, body, t0).size());
  EXPECT_FALSE(store.open(1, 0, t0 + 1s));
  EXPECT_TRUE(store.open(1, 0, t0 + 30s));
}

TEST(Upload, ReferencesBecomeTheArgumentsTheMessageWouldHaveCarried) {
  UploadStore store;
  FloatArgs floats;
  const auto t0 = Clock::now();
  const std::vector<std::uint8_t> body{0, 1, 254, 255, 195, 188};
  // The same arguments as lists, read by the message reader, and as uploads.
  auto listed = read_command_message(R"({"cmd":"c","args":{"filename":"a.txt","bytes":[0,1,254,255,195,188],"other":[0,1,254,255,195,188],"empty":[]}})");
  ASSERT_TRUE(listed);
  Json args{{"filename", "a.txt"},
            {"bytes", {{"$upload", put(store, 1, body, t0)}}},
            {"other", {{"$upload", put(store, 1, body, t0)}}},
            {"empty", {{"$upload", put(store, 1, {}, t0)}}}};
  ASSERT_TRUE(resolve_uploads(args, floats, store, 1, t0));
  EXPECT_EQ(args, listed->args);
  EXPECT_TRUE(args["bytes"].is_binary());
  EXPECT_TRUE(args["other"].is_array());
  EXPECT_EQ(store.open_count(), 0u);

  // Arguments that only look alike are left alone; a reference to nothing is refused.
  Json plain{{"bytes", {{"$upload", "x"}, {"more", 1}}}, {"n", 5}, {"s", {{"upload", "x"}}}};
  const Json before = plain;
  ASSERT_TRUE(resolve_uploads(plain, floats, store, 1, t0));
  EXPECT_EQ(plain, before);
  for (Json bad : {Json{{"bytes", {{"$upload", "0123"}}}}, Json{{"bytes", {{"$upload", 7}}}}}) {
    auto s = resolve_uploads(bad, floats, store, 1, t0);
    ASSERT_FALSE(s) << bad.dump();
    EXPECT_EQ(s.error(), UploadStore::kUnknown);
  }
  // A message of a later document cannot use an upload of the earlier one.
  Json stale{{"bytes", {{"$upload", put(store, 1, body, t0)}}}};
  EXPECT_FALSE(resolve_uploads(stale, floats, store, 2, t0));
}

// A long list of numbers that single precision holds (a dictation's samples) is sent as the bytes of
// a Float32Array; the command must get the list the message reader makes of the page's JSON text of
// the same numbers. The texts are what JSON.stringify writes for them (Node.js), kept here as written.
TEST(Upload, SamplesBecomeTheListThePagesTextWouldHaveBeen) {
  FloatArgs floats;
  const std::vector<float> samples{0.0f, -0.0f, 1.0f, -2.0f, 0.1f, -0.7f, 1.5f, 16777216.0f, -16777216.0f,
                                   std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::denorm_min(), 1e-8f, 1e20f, 0x1p53f, 0x1p60f, 0x1p62f,
                                   -0x1p62f, -0x1p63f, 0x1p63f, 0x1p64f, -0x1p64f, 1e21f, -1e21f,
                                   std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                   123456.789f, 4294967296.0f, 8388607.5f};
  const std::string page_text =
      "[0,0,1,-2,0.10000000149011612,-0.699999988079071,1.5,16777216,-16777216,3.4028234663852886e+38,"
      "-3.4028234663852886e+38,1.401298464324817e-45,9.99999993922529e-9,100000002004087730000,9007199254740992,"
      "1152921504606847000,4611686018427388000,-4611686018427388000,-9223372036854776000,9223372036854776000,"
      "18446744073709552000,-18446744073709552000,1.0000000200408773e+21,-1.0000000200408773e+21,null,null,"
      "123456.7890625,4294967296,8388607.5]";
  auto listed = read_command_message(R"({"cmd":"c","args":{"sampleRate":16000,"samples":)" + page_text + "}}");
  ASSERT_TRUE(listed) << listed.error();
  UploadStore store;
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> body(samples.size() * sizeof(float));
  std::memcpy(body.data(), samples.data(), body.size());
  Json args{{"sampleRate", 16000}, {"samples", {{"$samples", put(store, 1, body, t0)}}}};
  ASSERT_TRUE(resolve_uploads(args, floats, store, 1, t0));
  ASSERT_EQ(args["samples"].size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(args["samples"][i].type(), listed->args["samples"][i].type()) << i << ": " << args["samples"][i].dump();
  EXPECT_EQ(args.dump(), listed->args.dump());

  // Bytes that are not whole samples are refused, as is a reference to nothing.
  Json ragged{{"samples", {{"$samples", put(store, 1, bytes_of("abcde"), t0)}}}};
  auto r = resolve_uploads(ragged, floats, store, 1, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The samples sent beside the command are not whole numbers of 4 bytes.");
  Json unknown{{"samples", {{"$samples", "00112233445566778899aabbccddeeff"}}}};
  auto u = resolve_uploads(unknown, floats, store, 1, t0);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), UploadStore::kUnknown);
}

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> body(samples.size() * sizeof(float));
  if (!body.empty()) std::memcpy(body.data(), samples.data(), body.size());
  return body;
}

// A Float32Array's samples reach the command bit for bit as the page held them (NaN, infinities and
// -0 too), beside the JSON arguments, which no longer name them.
TEST(Upload, FloatsReachTheCommandAsTheyCame) {
  UploadStore store;
  const auto t0 = Clock::now();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples{0.0f, -0.0f, 0.1f, -0.7f, 1e-45f, 3.4e38f, inf, -inf, std::nanf(""), 16777217.0f};
  const auto body = bytes_of(samples);
  // In pieces, as the bridge sends a long one.
  auto slot = store.open(1, body.size(), t0, UploadKind::Floats);
  ASSERT_TRUE(slot);
  ASSERT_TRUE(store.append(*slot, std::span(body).first(6)));
  ASSERT_TRUE(store.append(*slot, std::span(body).subspan(6)));
  auto id = store.finish(*slot, t0);
  ASSERT_TRUE(id);
  FloatArgs floats;
  Json args{{"sampleRate", 16000}, {"samples", {{"$floats", *id}}}, {"empty", {{"$floats", put(store, 1, {}, t0, 0, UploadKind::Floats)}}}};
  ASSERT_TRUE(resolve_uploads(args, floats, store, 1, t0));
  EXPECT_EQ(args, (Json{{"sampleRate", 16000}}));
  ASSERT_EQ(floats.size(), 2u);
  ASSERT_EQ(floats["samples"].size(), samples.size());
  EXPECT_EQ(std::memcmp(floats["samples"].data(), samples.data(), body.size()), 0);
  EXPECT_TRUE(floats["empty"].empty());
  EXPECT_EQ(store.open_count(), 0u);

  // Samples that are not whole, and a reference to an upload of the other kind, are refused.
  struct Case {
    const char* what;
    std::string reference;
    UploadKind kind;
    std::vector<std::uint8_t> body;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"ragged samples", "$floats", UploadKind::Floats, bytes_of("abcde"), UploadStore::kRagged},
      {"bytes named as floats", "$floats", UploadKind::Bytes, bytes_of("abcd"), UploadStore::kUnknown},
      {"floats named as bytes", "$upload", UploadKind::Floats, bytes_of("abcd"), UploadStore::kUnknown},
      {"floats named as samples", "$samples", UploadKind::Floats, bytes_of("abcd"), UploadStore::kUnknown},
  };
  for (const auto& c : cases) {
    Json refused{{"samples", {{c.reference, put(store, 1, c.body, t0, {}, c.kind)}}}};
    auto r = resolve_uploads(refused, floats, store, 1, t0);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.refusal) << c.what;
  }
  // Past the values a message may hold, one sample more is kept and the message refused.
  UploadStore small(UploadLimits{.max_bytes = 100, .max_values = 4, .max_open = 4, .unclaimed = 30s});
  Json over{{"samples", {{"$floats", put(small, 1, bytes_of(std::vector<float>(9, 0.5f)), t0, {}, UploadKind::Floats)}}}};
  auto r = resolve_uploads(over, floats, small, 1, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The command message holds more than 4 values and was refused.");
}

// The values a message's byte arguments become are counted together, before any list is made: four
// arguments each within the cap, but over it together, are refused with their lists never made.
TEST(Upload, TheValueCapCountsEveryByteArgumentOfAMessage) {
  const auto t0 = Clock::now();
  const std::string over = "The command message holds more than 8 values and was refused.";
  struct Arg {
    std::string name, reference;
    std::size_t bytes;
    UploadKind kind = UploadKind::Bytes;
  };
  struct Case {
    const char* what;
    std::vector<Arg> args;
    bool refused;
  };
  const Case cases[] = {
      {"four lists at the cap together", {{"a", "$upload", 2}, {"b", "$upload", 2}, {"c", "$upload", 2}, {"d", "$upload", 2}}, false},
      {"four lists one over", {{"a", "$upload", 2}, {"b", "$upload", 2}, {"c", "$upload", 2}, {"d", "$upload", 3}}, true},
      {"a list and samples", {{"a", "$upload", 4}, {"s", "$samples", 20}}, true},
      {"a list and floats", {{"a", "$upload", 4}, {"s", "$floats", 20, UploadKind::Floats}}, true},
      {"floats at the cap", {{"s", "$floats", 32, UploadKind::Floats}}, false},
      {"the byte argument is bytes, not values", {{"bytes", "$upload", 50}, {"a", "$upload", 8}}, false},
  };
  for (const auto& c : cases) {
    UploadStore store(UploadLimits{.max_bytes = 100, .max_values = 8, .max_open = 8, .unclaimed = 30s});
    Json args = Json::object();
    for (const auto& a : c.args)
      args[a.name] = Json{{a.reference, put(store, 1, std::vector<std::uint8_t>(a.bytes, 1), t0, {}, a.kind)}};
    const Json before = args;
    FloatArgs floats;
    auto r = resolve_uploads(args, floats, store, 1, t0);
    EXPECT_EQ(store.open_count(), 0u) << c.what;
    if (!c.refused) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), over) << c.what;
    EXPECT_EQ(args, before) << c.what;  // no list was made
  }
}

// Announcing uploads holds no memory: four announced at the largest size take none of it before
// their bytes arrive (measured on the heap, including the blocks large allocations map).
TEST(Upload, AnnouncedSizesHoldNoMemory) {
  UploadStore store;
  auto heap = [] {
    auto m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
  };
  const auto before = heap();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.open(1, kMaxMessageByteList, Clock::now()));
  EXPECT_LT(heap() - before, 1ll << 20);
  auto slot = store.open(1, kMaxMessageByteList, Clock::now());
  EXPECT_FALSE(slot);  // four are open
}

}  // namespace
}  // namespace sw::shell
