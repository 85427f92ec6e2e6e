// The vault over the real keyring daemon: envelope layout, opening and tampering, key creation.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "keyring_helpers.h"
#include "privacy/vault.h"
#include "privacy_fixture.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace sw;
using Strings = std::vector<std::string>;

namespace {

// Counts the calls that reach the real store.
class CountingStore final : public KeychainStore {
 public:
  // The wrapper owns the real store, which lives as long as the wrapper does.
  explicit CountingStore(std::unique_ptr<KeychainStore> real) : real_(std::move(real)) {}
  std::expected<void, KeychainError> keychain_set(const std::string& i, const std::vector<std::uint8_t>& s) override {
    // Counted before forwarding, so a call that the real store refuses counts as well.
    ++sets;
    return real_->keychain_set(i, s);
  }
  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string& i) override {
    ++gets;
    return real_->keychain_get(i);
  }
  // Deletes pass through uncounted; the tests here make claims about reads and writes only.
  std::expected<void, KeychainError> keychain_delete(const std::string& i) override { return real_->keychain_delete(i); }
  // Atomic because ManyThreadsOnAnEmptyKeyringCreateExactlyOneKey reaches one store from several
  // threads.
  std::atomic<int> sets{0}, gets{0};

 private:
  std::unique_ptr<KeychainStore> real_;
};

struct VaultTest : ::testing::Test {
  // Builds a state with an empty key cache over the same keyring service, which is how the tests
  // imitate a restarted process. Each call also points counter at the newest store, so counts of
  // an earlier state can no longer be read through it.
  std::unique_ptr<PrivacyState> fresh_state() {
    auto p = std::make_unique<PrivacyState>();
    auto counting = std::make_unique<CountingStore>(make_keychain_store(kVaultKeychainService));
    // The plain pointer is taken before the move below hands ownership to the state; it stays
    // usable only while that state lives.
    counter = counting.get();
    p->keychain = std::move(counting);
    return p;
  }
  // Members are initialised in the order of declaration. Placed after privacy, this initialiser
  // would run last and set the pointer back to null.
  CountingStore* counter = nullptr;  // declared first: fresh_state() sets it
  std::unique_ptr<PrivacyState> privacy = fresh_state();
  // Asks the keyring directly instead of going through the counting store, so the check does not
  // change gets, and a second item under the same name would show up as 2.
  int stored_keys() const { return test::raw_count(kVaultKeychainService, kVaultKeyItem); }
};

// Expects 64 hex digits for the 32 key bytes. Bad hex makes value() throw, but the copy does not
// check the length, so longer input must not be passed.
VaultKey key_of(std::string_view hex) {
  VaultKey k;
  auto b = from_hex(hex).value();
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

}  // namespace

// AES-256-GCM test cases 13 and 14 of McGrew and Viega's GCM test vectors (zero key, zero nonce).
TEST_F(VaultTest, KnownAnswerVectorsProveTheEnvelopeLayout) {
  const VaultKey zero = key_of(std::string(64, '0'));
  const std::array<std::uint8_t, 12> nonce{};
  struct Row {
    std::string plain, ct_hex, tag_hex;
  } rows[] = {
      {"", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& r : rows) {
    // The envelope holds nonce, ciphertext and tag in this order: 24 hex digits are the 12 nonce
    // bytes and the tag is 16 bytes. The second row therefore gives 12 + 16 + 16 = 44 bytes before
    // base64.
    auto raw = from_hex(std::string(24, '0') + r.ct_hex + r.tag_hex).value();
    std::string expected = "enc:v1:" + base64_encode(raw);
    // The caller supplies the nonce here, which makes the sealed text repeatable and lets it be
    // compared with a fixed string. The batch call draws its own nonces.
    auto sealed = vault_seal(zero, nonce, {reinterpret_cast<const std::uint8_t*>(r.plain.data()), r.plain.size()});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, expected);
    EXPECT_EQ(vault_open(zero, expected), r.plain);
  }
  // The same envelope opens through the command path with the key cached.
  privacy->vault_key_cache = zero;
  auto opened = vault_decrypt_batch(*privacy, {"enc:v1:AAAAAAAAAAAAAAAAzqdAPU1ga24HTsXTuvOdGNDRyKeZmWvwJluYtdSKuRk="});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->front(), std::string(16, '\0'));
}

TEST_F(VaultTest, EncryptCreatesOneStoredKeyAndRoundTrips) {
  EXPECT_EQ(vault_encrypt_batch(*privacy, {}).value(), Strings{});
  EXPECT_EQ(counter->gets + counter->sets, 0);  // an empty list never touches the keyring

  auto sealed = vault_encrypt_batch(*privacy, {"", "abc", "abc", "grüße \xF0\x9F\x94\x92"}).value();
  ASSERT_EQ(sealed.size(), 4u);
  // 7 characters of prefix, then 12 nonce bytes, no ciphertext and 16 tag bytes: 28 bytes become
  // 40 base64 characters, two of them padding.
  EXPECT_EQ(sealed[0].size(), 7u + 40u);
  EXPECT_TRUE(sealed[0].ends_with("=="));
  // Three text bytes make 31 bytes in all, which need 44 characters and again end in two padding
  // signs.
  EXPECT_EQ(sealed[1].size(), 7u + 44u);
  EXPECT_TRUE(sealed[1].ends_with("=="));
  EXPECT_NE(sealed[1], sealed[2]);  // fresh nonces
  // Four items cost one write: the key is made once for the batch and then reused.
  EXPECT_EQ(counter->sets, 1);
  EXPECT_EQ(stored_keys(), 1);
  auto stored = test::raw_lookup(kVaultKeychainService, kVaultKeyItem).value();
  // The keyring holds the key as hex text, two digits for each of the 32 bytes.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored, to_hex(std::span<const std::uint8_t>(privacy->vault_key_cache->bytes)));

  // A new process (empty cache) reads the stored key and opens everything, plain items untouched.
  auto later = fresh_state();
  Strings mixed = {"plain", sealed[0], "ENC:V1:not sealed", sealed[1], sealed[2], sealed[3]};
  EXPECT_EQ(vault_decrypt_batch(*later, mixed).value(), (Strings{"plain", "", "ENC:V1:not sealed", "abc", "abc", "grüße \xF0\x9F\x94\x92"}));
  // fresh_state() moved counter to the new store, so this zero speaks only of the second process:
  // it read the key and wrote none.
  EXPECT_EQ(counter->sets, 0);
  EXPECT_EQ(stored_keys(), 1);
}

// Nonces are drawn for a whole batch at once, in blocks: across block boundaries every item of a large
// batch still gets its own nonce, and every envelope opens to its own text.
TEST_F(VaultTest, EveryItemOfALargeBatchHasItsOwnNonce) {
  privacy->vault_key_cache = key_of(std::string(64, '7'));
  Strings texts;
  // Only three different texts occur, so many items are equal and the envelopes can differ only
  // through their nonces.
  for (int i = 0; i < 10000; ++i) texts.push_back("item " + std::to_string(i % 3));
  auto sealed = vault_encrypt_batch(*privacy, texts).value();
  ASSERT_EQ(sealed.size(), texts.size());
  std::set<std::string> nonces;
  // Position 7 is just after the prefix. 12 bytes fill exactly 16 base64 characters, so no bit of
  // the ciphertext gets into the substring.
  for (const auto& s : sealed) nonces.insert(s.substr(7, 16));  // base64 of the 12 nonce bytes
  EXPECT_EQ(nonces.size(), texts.size());
  EXPECT_EQ(vault_decrypt_batch(*privacy, sealed).value(), texts);
}

TEST_F(VaultTest, ItemsThatCannotBeOpenedBecomeThePlaceholder) {
  auto sealed = vault_encrypt_batch(*privacy, {"secret text", "other", "abc"}).value();
  // "secret text" has 11 bytes, so this envelope holds 12 + 11 + 16 = 39 bytes and needs no
  // padding. That is why the row about missing padding uses sealed[2], the envelope of "abc",
  // which ends in two padding signs.
  const std::string good = sealed[0];
  // Always changes the character and keeps it in the base64 alphabet, so the damaged text still
  // decodes and has to fail at the tag check. Position 7 + 20 falls in the ciphertext, because the
  // nonce takes the first 16 characters after the prefix.
  auto flip = [](std::string s, std::size_t pos) {
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };
  std::array<std::uint8_t, 12> twelve{};
  // A well-formed envelope whose only defect is that another key sealed it.
  auto foreign = vault_seal(key_of(std::string(64, '1')), twelve, std::span<const std::uint8_t>());
  struct Row {
    const char* name;
    std::string item;
    std::string expected;
  } rows[] = {
      {"flipped ciphertext character", flip(good, 7 + 20), kVaultPlaceholder},
      {"flipped tag character", flip(good, good.size() - 3), kVaultPlaceholder},
      {"cut to 12 decoded bytes", "enc:v1:" + base64_encode(std::vector<std::uint8_t>(12, 7)), kVaultPlaceholder},
      {"bare prefix", "enc:v1:", kVaultPlaceholder},
      {"not base64", "enc:v1:%%%%", kVaultPlaceholder},
      {"padding missing", sealed[2].substr(0, sealed[2].find('=')), kVaultPlaceholder},
      {"inner white space", good.substr(0, 20) + " " + good.substr(20), kVaultPlaceholder},
      {"other key", *foreign, kVaultPlaceholder},
      {"white space around", "enc:v1: \t" + good.substr(7) + "\n ", "secret text"},
      {"capital prefix is plain", "ENC:v1:" + good.substr(7), "ENC:v1:" + good.substr(7)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The item under test sits between two good ones: a failure must not spoil the batch, nor
    // shift or change its neighbours.
    auto out = vault_decrypt_batch(*privacy, {sealed[1], r.item, good});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (Strings{"other", r.expected, "secret text"}));
  }
}

TEST_F(VaultTest, DecryptNeverCreatesAKey) {
  EXPECT_EQ(vault_decrypt_batch(*privacy, {"a", "b"}).value(), (Strings{"a", "b"}));
  // Without a sealed item in the list the key is not even looked up.
  EXPECT_EQ(counter->gets, 0);
  // "AAAA" decodes to three bytes and could never be opened, yet the expected error is about the
  // key: the key is needed before an envelope is judged. The error covers the whole batch, the
  // plain "a" included.
  auto r = vault_decrypt_batch(*privacy, {"a", "enc:v1:AAAA"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Local chat encryption key not found in OS Keychain (may have been retired).");
  EXPECT_EQ(counter->sets, 0);
  EXPECT_EQ(stored_keys(), 0);
  // A failed lookup leaves the cache empty.
  EXPECT_FALSE(privacy->vault_key_cache.has_value());
}

TEST_F(VaultTest, ManyThreadsOnAnEmptyKeyringCreateExactlyOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> sealed(kThreads);
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so every
    // envelope is written before the checks read it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { sealed[i] = vault_encrypt_batch(*privacy, {"t" + std::to_string(i)}).value().front(); });
  }
  EXPECT_EQ(counter->sets, 1);
  EXPECT_EQ(stored_keys(), 1);
  // A fresh state knows only the stored key. Opening all eight envelopes with it shows that no
  // thread sealed its text with a key that was then lost.
  auto later = fresh_state();
  auto opened = vault_decrypt_batch(*later, sealed).value();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(opened[i], "t" + std::to_string(i));
}

// A key that is there but wrong, or a keyring that is locked, is reported and never replaced.
TEST_F(VaultTest, BadOrLockedKeyIsNeverReplaced) {
  ASSERT_TRUE(test::raw_store(kVaultKeychainService, kVaultKeyItem, std::string(32, 'a')));  // 16 bytes
  // Encryption, which may create a key when none exists, must treat a key of the wrong length as
  // an error and not as a missing one.
  EXPECT_EQ(vault_encrypt_batch(*privacy, {"x"}).error(), "Stored local chat encryption key has an invalid length in OS Keychain.");
  EXPECT_EQ(vault_decrypt_batch(*privacy, {"enc:v1:AAAA"}).error(), kVaultKeyInvalidLength);
  EXPECT_EQ(test::raw_lookup(kVaultKeychainService, kVaultKeyItem), std::string(32, 'a'));

  ASSERT_TRUE(test::lock_default_collection());
  auto locked = fresh_state();
  EXPECT_EQ(vault_encrypt_batch(*locked, {"x"}).error(), "OS Keychain / Credential Manager is currently locked or unavailable.");
  EXPECT_EQ(vault_decrypt_batch(*locked, {"enc:v1:AAAA"}).error(), kVaultKeychainUnavailable);
  // Plain items need no key, so they come through even while the keyring is locked.
  EXPECT_EQ(vault_decrypt_batch(*locked, {"plain"}).value(), Strings{"plain"});
  // This counter belongs to the locked state's store; the comparison with raw_lookup above covers
  // the earlier state.
  EXPECT_EQ(counter->sets, 0);
  EXPECT_EQ(stored_keys(), 1);
  EXPECT_FALSE(locked->vault_key_cache.has_value());
}

TEST(VaultCommands, RoundTripThroughTheDispatcher) {
  test::PrivacyFixture f;
  // The second item already looks like an envelope. Encryption seals it as ordinary text, and
  // decryption takes off one layer only, so it comes back with its prefix.
  auto enc = f.call("vault_encrypt_batch", {{"items", Strings{"hello", "enc:v1:sealed again"}}});
  ASSERT_TRUE(enc.ok) << enc.value;
  ASSERT_EQ(enc.value.size(), 2u);
  auto dec = f.call("vault_decrypt_batch", {{"items", Json::array({"plain", enc.value[0], enc.value[1]})}});
  ASSERT_TRUE(dec.ok) << dec.value;
  EXPECT_EQ(dec.value, Json::array({"plain", "hello", "enc:v1:sealed again"}));
}

// The envelope coder's wide paths against the strict reference coder: every byte value at every
// position of a text long enough for several wide blocks, and whole texts of every length up to 300.
TEST(VaultBase64, CoderAgreesWithTheStrictReferenceOnEveryByte) {
  std::vector<std::uint8_t> raw(72);
  // 37 is odd, so the 72 bytes are all different and a block decoded from the wrong place would be
  // noticed.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string text = base64_encode(raw);  // 96 characters
  // Both buffers are reused for every trial, so a successful decode has to replace the previous
  // content completely.
  std::vector<std::uint8_t> fast, portable;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string t = text;
      t[pos] = static_cast<char>(c);
      const auto ref = base64_decode(t);
      // The same text goes through the default path and, with false, through the portable one.
      // Both must accept exactly what the reference accepts and then return equal bytes.
      const bool a = vault_base64_decode(t, fast), b = vault_base64_decode(t, portable, false);
      ASSERT_EQ(a, ref.has_value()) << "position " << pos << ", byte " << c;
      ASSERT_EQ(b, ref.has_value()) << "position " << pos << ", byte " << c;
      if (ref) {
        ASSERT_EQ(fast, *ref) << "position " << pos << ", byte " << c;
        ASSERT_EQ(portable, *ref) << "position " << pos << ", byte " << c;
      }
    }
  }
  // The lengths cover all three remainders modulo 3, and so every padding form, along with the
  // tails left after whole blocks.
  for (std::size_t len = 0; len <= 300; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i * 101 + len);
    const std::string ref = base64_encode(bytes);
    EXPECT_EQ(vault_base64_encode(bytes), ref) << len;
    EXPECT_EQ(vault_base64_encode(bytes, false), ref) << len;
    ASSERT_TRUE(vault_base64_decode(ref, fast)) << len;
    EXPECT_EQ(fast, bytes) << len;
  }
  // Every 6-bit value in every position of a wide block.
  for (int v = 0; v < 64; ++v) {
    std::vector<std::uint8_t> bytes(48);
    // Byte 0 is v * 4, whose top six bits are v itself: v = 63 gives 252, and the first character
    // encodes 63. The 48 bytes fill 64 characters without padding.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v * 4 + i * 67);
    EXPECT_EQ(vault_base64_encode(bytes), base64_encode(bytes)) << v;
  }
}

// Texts of every length from 0 to 300 bytes seal and open to themselves (short and heap-held strings).
TEST(VaultEnvelope, EveryLengthOpensToItself) {
  const VaultKey key = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // GCM ciphertext is as long as its text, so the envelopes run from 28 to 328 bytes before
  // base64.
  for (std::size_t len = 0; len <= 300; ++len) {
    std::string text(len, '\0');
    // Adding len changes the first letter from one length to the next: 'a' for 0, 'b' for 1, and
    // 'a' again at 26.
    for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (i * 7 + len) % 26);
    auto sealed = vault_seal(key, nonce, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(sealed) << len;
    EXPECT_EQ(vault_open(key, *sealed), text) << len;
  }
}
