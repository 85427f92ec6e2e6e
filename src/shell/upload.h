// Byte arguments of commands, sent by the bridge script as the body of a POST to the shell's own
// `ipc:` scheme instead of inside the command message. The store keeps each body under a fresh
// random id until the command message that names it claims it, once. Uploads belong to the document
// that sent them: a reload drops them, and one document's message cannot claim another's. The
// store is thread-safe: the scheme handler fills it on the GTK thread, the message thread claims.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/invocation.h"
#include "shell/message.h"
#include "util/json.h"
#include "util/result.h"

namespace sw::shell {

// Where the bridge script sends bodies, in pieces: the first to kUploadBase + key + "/new/" + the
// total size in bytes ("/f32/" for the samples of a Float32Array), each further one to kUploadBase +
// key + "/" + the id the first was answered with.
inline constexpr std::string_view kUploadScheme = "ipc";
inline constexpr std::string_view kUploadBase = "ipc://localhost/upload/";
// The member a command message puts in place of a byte argument: {"$upload": id}.
inline constexpr std::string_view kUploadReference = "$upload";
// ... in place of a list of numbers sent as the bytes of a Float32Array: {"$samples": id}.
inline constexpr std::string_view kSamplesReference = "$samples";
// ... and in place of a Float32Array itself: {"$floats": id}, handed to the command as its floats.
inline constexpr std::string_view kFloatsReference = "$floats";
// The most one piece may hold (the bridge script sends pieces of this size).
inline constexpr std::size_t kMaxPieceBytes = 1u << 20;

struct UploadLimits {
  // Bytes kept: one more than a command accepts, so the command still sees that it is too large.
  std::size_t max_bytes = kMaxMessageByteList;
  // Values the byte arguments of one message may become (the numbers of the lists made of them and
  // the samples of Float32Arrays, counted together); a Float32Array upload keeps one sample more, so
  // the excess shows.
  std::size_t max_values = kMaxMessageValues;
  std::size_t max_open = 4;                 // being read or waiting to be claimed
  std::chrono::seconds unclaimed{30};       // a finished upload nobody claimed is dropped after this
};

enum class UploadKind { Bytes, Floats };

// What a request to the upload address asks for: a new upload of `size` bytes, or the next piece of
// upload `id`.
struct UploadTarget {
  std::string id;         // empty for a new upload
  std::size_t size = 0;   // the size a new upload announces: no piece may take it past that
  UploadKind kind = UploadKind::Bytes;
};

// The request's target, or one sentence why it is refused: only a POST from the page's own origin,
// in the application's own web view, to an address with the bridge's key.
Result<UploadTarget> upload_request(std::string_view method, std::string_view uri, std::string_view origin,
                                    std::string_view bridge_key, bool own_view);

class UploadStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadStore(UploadLimits limits = {}) : limits_(limits) {}

  // Fills up to `room.size()` bytes of `room` from a piece's body; answers how many (0 at its end), or
  // why it could not be read.
  using PieceReader = std::function<Result<std::size_t>(std::span<std::uint8_t> room)>;

  // Opens an upload for document `page` (a number the shell raises on every new document) that
  // announces `size` bytes; answers its slot, or a sentence when too many are open.
  Result<std::uint64_t> open(std::uint64_t page, std::size_t size, Clock::time_point now,
                             UploadKind kind = UploadKind::Bytes);
  // Opens upload `id` again for its next piece (same document, not yet claimed or expired).
  Result<std::uint64_t> resume(std::string_view id, std::uint64_t page, Clock::time_point now);
  // Reads one piece's body straight into the upload. A piece may hold at most kMaxPieceBytes and no
  // more than its upload still lacks of what it announced: a longer body is refused once one byte past
  // that bound is read, the rest is never read, and the upload is dropped. Once the upload holds one
  // value more than it may keep, the rest is not read (the claim shows the excess). Refused too when
  // the slot is gone (a reload dropped it).
  Status read_piece(std::uint64_t slot, const PieceReader& read);
  // read_piece over bytes in memory.
  Status append(std::uint64_t slot, std::span<const std::uint8_t> bytes);
  // The piece is read: answers the id the command message names it by, or why it is refused.
  Result<std::string> finish(std::uint64_t slot, Clock::time_point now);
  void abandon(std::uint64_t slot);
  // The bytes of upload `id`, once, for a message of the same document, before it expired.
  Result<std::vector<std::uint8_t>> claim(std::string_view id, std::uint64_t page, Clock::time_point now);
  // The samples of Float32Array upload `id`, the same way; refused when it is not whole samples.
  Result<std::vector<float>> claim_floats(std::string_view id, std::uint64_t page, Clock::time_point now);
  // A new document: every upload of an earlier one is dropped, open or finished.
  void new_page(std::uint64_t page);
  // Drops finished uploads left unclaimed too long.
  void expire(Clock::time_point now);
  std::size_t open_count() const;
  const UploadLimits& limits() const { return limits_; }

  static constexpr std::string_view kUnknown = "The upload named by the command is unknown, already used or expired.";
  static constexpr std::string_view kReloaded = "The page was reloaded while the upload was read.";
  static constexpr std::string_view kRagged = "The samples sent beside the command are not whole numbers of 4 bytes.";
  static constexpr std::string_view kPieceTooLarge =
      "An upload piece was larger than 1 MiB or than its upload announced; the upload was refused.";

 private:
  // The upload's memory: bytes, or the floats of a Float32Array, written as the bytes arrive.
  struct Entry {
    std::uint64_t page;
    UploadKind kind = UploadKind::Bytes;
    std::size_t announced = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<float> floats;
    std::size_t filled = 0;  // bytes written
    bool finished = false;
    bool full = false;
    Clock::time_point since;
    std::string id;
  };
  void expire_locked(Clock::time_point now);
  std::map<std::uint64_t, Entry>::iterator find_finished(std::string_view id, std::uint64_t page, Clock::time_point now);

  UploadLimits limits_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;  // by slot
  std::uint64_t next_slot_ = 1;
};

// Puts the claimed bytes in place of every reference among the message's arguments, as the message
// would have carried them as lists: `bytes` as bytes, any other argument as its list of numbers. A
// samples reference becomes the list of numbers that the page's JSON text of the same values would
// have been read as: whole numbers as integers, infinities as null, the rest as doubles. A floats
// reference leaves the arguments and its samples go into `floats` under its name, as they came.
// The lists made and the floats count against the message's value cap together, and the cap is
// checked before any list is made.
Status resolve_uploads(Json& args, FloatArgs& floats, UploadStore& store, std::uint64_t page,
                       UploadStore::Clock::time_point now);

}  // namespace sw::shell
