// A minisign signer (prehashed Ed25519) under a fixed key, so the fuzz targets can make genuine
// signatures for any payload and the seed corpus stays valid from run to run.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "util/base64.h"

namespace fuzzsign {

// Builds minisign key and signature files in memory from one fixed Ed25519 key. The constructor
// derives the key pair, public_key_file and signature_file print it and sign with it, and
// pin_fuzz_key puts the public half into the environment. Both files carry this key id, which must
// be the same for a signature to be matched to its key.
inline constexpr std::uint8_t kKeyId[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Both signed and printed by signature_file, so the two uses must stay identical.
inline constexpr std::string_view kTrustedComment = "timestamp:1764453600\tfile:catalog.json\thashed";

class Signer {
 public:
  // The seed is computed, not random, so each run gets the same key and the same signatures.
  // OpenSSL failures abort, since no target could work without a key.
  Signer() {
    std::uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    if (!key_) std::abort();
    std::size_t n = pk_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), pk_.data(), &n) != 1 || n != pk_.size()) std::abort();
  }

  std::string public_key_file() const {
    // Two algorithm bytes, the 8-byte key id and the 32-byte public key: 42 bytes, or 56 base64
    // characters.
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), kKeyId, kKeyId + 8);
    raw.insert(raw.end(), pk_.begin(), pk_.end());
    return "untrusted comment: fuzz public key\n" + sw::base64_encode(raw) + "\n";
  }

  std::string signature_file(std::string_view payload) const {
    std::uint8_t digest[64];
    unsigned int dlen = 0;
    if (EVP_Digest(payload.data(), payload.size(), digest, &dlen, EVP_blake2b512(), nullptr) != 1) std::abort();
    auto sig = sign(digest, sizeof digest);
    // Capital D marks a prehashed signature: it covers the 64-byte BLAKE2b digest, not the payload
    // itself.
    std::vector<std::uint8_t> raw = {'E', 'D'};
    raw.insert(raw.end(), kKeyId, kKeyId + 8);
    raw.insert(raw.end(), sig.begin(), sig.end());
    // The second signature covers the first one followed by the trusted comment, without its
    // "trusted comment: " label, which ties the comment to this signature.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), kTrustedComment.begin(), kTrustedComment.end());
    auto global = sign(global_msg.data(), global_msg.size());
    return "untrusted comment: signature from fuzz secret key\n" + sw::base64_encode(raw) + "\ntrusted comment: " +
           std::string(kTrustedComment) + "\n" + sw::base64_encode(global) + "\n";
  }

 private:
  std::array<std::uint8_t, 64> sign(const std::uint8_t* msg, std::size_t len) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> out{};
    std::size_t n = out.size();
    // No digest is named because Ed25519 does its own hashing and takes the message in a single
    // call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &n, msg, len) != 1 || n != out.size())
      std::abort();
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<std::uint8_t, 32> pk_{};
};

// Makes the fuzz key the pinned one (the test-only setting the fuzz build compiles in).
inline void pin_fuzz_key(const Signer& s) { setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", s.public_key_file().c_str(), 1); }

}  // namespace fuzzsign
