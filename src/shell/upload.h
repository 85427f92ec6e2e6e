// Byte arguments of commands, sent by the bridge script as the body of a POST to the shell's own
// `ipc:` scheme instead of inside the command message. The store keeps each body under a fresh
// random id until the command message that names it claims it, once. Uploads belong to the document
// that sent them: a reload drops them, and one document's message cannot claim another's. The
// store is thread-safe: the scheme handler fills it on the GTK thread, the message thread claims.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/message.h"
#include "util/json.h"
#include "util/result.h"

namespace sw::shell {

// Where the bridge script sends bodies, in pieces: the first to kUploadBase + key + "/new/" + the
// total size, each further one to kUploadBase + key + "/" + the id the first was answered with.
inline constexpr std::string_view kUploadScheme = "ipc";
inline constexpr std::string_view kUploadBase = "ipc://localhost/upload/";
// The member a command message puts in place of a byte argument: {"$upload": id}.
inline constexpr std::string_view kUploadReference = "$upload";
// ... and in place of a list of numbers sent as the bytes of a Float32Array: {"$samples": id}.
inline constexpr std::string_view kSamplesReference = "$samples";

struct UploadLimits {
  // Bytes kept: one more than a command accepts, so the command still sees that it is too large.
  std::size_t max_bytes = kMaxMessageByteList;
  std::size_t max_open = 4;                 // being read or waiting to be claimed
  std::chrono::seconds unclaimed{30};       // a finished upload nobody claimed is dropped after this
};

// What a request to the upload address asks for: a new upload of `size` bytes, or the next piece of
// upload `id`.
struct UploadTarget {
  std::string id;         // empty for a new upload
  std::size_t size = 0;   // the size a new upload announces (only reserved up to the limit)
};

// The request's target, or one sentence why it is refused: only a POST from the page's own origin,
// in the application's own web view, to an address with the bridge's key.
Result<UploadTarget> upload_request(std::string_view method, std::string_view uri, std::string_view origin,
                                    std::string_view bridge_key, bool own_view);

class UploadStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadStore(UploadLimits limits = {}) : limits_(limits) {}

  // Opens an upload for document `page` (a number the shell raises on every new document) that
  // announces `size` bytes; answers its slot, or a sentence when too many are open.
  Result<std::uint64_t> open(std::uint64_t page, std::size_t size, Clock::time_point now);
  // Opens upload `id` again for its next piece (same document, not yet claimed or expired).
  Result<std::uint64_t> resume(std::string_view id, std::uint64_t page, Clock::time_point now);
  // Adds bytes read from the body. False once the upload holds max_bytes + 1 bytes (the rest is not
  // kept: stop reading) or when the slot is gone (a reload dropped it).
  bool append(std::uint64_t slot, std::span<const std::uint8_t> bytes);
  // The piece is read: answers the id the command message names it by, or why it is refused.
  Result<std::string> finish(std::uint64_t slot, Clock::time_point now);
  void abandon(std::uint64_t slot);
  // The bytes of upload `id`, once, for a message of the same document, before it expired.
  Result<std::vector<std::uint8_t>> claim(std::string_view id, std::uint64_t page, Clock::time_point now);
  // A new document: every upload of an earlier one is dropped, open or finished.
  void new_page(std::uint64_t page);
  // Drops finished uploads left unclaimed too long.
  void expire(Clock::time_point now);
  std::size_t open_count() const;

  static constexpr std::string_view kUnknown = "The upload named by the command is unknown, already used or expired.";

 private:
  struct Entry {
    std::uint64_t page;
    std::vector<std::uint8_t> bytes;
    bool finished = false;
    bool full = false;
    Clock::time_point since;
    std::string id;
  };
  void expire_locked(Clock::time_point now);

  UploadLimits limits_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // by slot
  std::uint64_t next_slot_ = 1;
};

// Puts the claimed bytes in place of every reference among the message's arguments, as the message
// would have carried them as lists: `bytes` as bytes, any other argument as its list of numbers. A
// samples reference becomes the list of numbers that the page's JSON text of the same values would
// have been read as: whole numbers as integers, infinities as null, the rest as doubles.
Status resolve_uploads(Json& args, UploadStore& store, std::uint64_t page, UploadStore::Clock::time_point now);

}  // namespace sw::shell
