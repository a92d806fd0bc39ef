// The receiving side of a song download: asking a peer for a song file,
// resuming from the side files an earlier try left (side_files.h), and
// giving the destination's name only to bytes whose size and BLAKE3 match
// what the sender announced.
//
// A song header is taken only when it fits the request: a hash of 64
// lower-case hex digits, and a start at 0 or at the asked offset with the
// asked hash (within the announced size). Exactly size - offset bytes may
// follow it; a byte more ends the fetch before it is written.
//
// Side files by outcome:
//   failures before the answer was read,      untouched
//     and a header that does not fit
//   stream or file error, early end, hashing kept for the next try
//   hash mismatch ("the song arrived damaged") both deleted
//   more bytes than announced                 both deleted
//   rename failed                             kept
//   verified                                  dest replaced, hash file deleted
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "lib/byte_stream.h"
#include "lib/messages.h"
#include "lib/result.h"
#include "lib/side_files.h"

namespace tavorin::sync {

// One read of the stream delivers at most this much, and the song goes
// through one buffer of this size.
inline constexpr std::size_t kSongChunk = 262'144;

// Told the bytes of the file held so far and the file's announced size: once
// before the first byte (with what an earlier try left) and after every
// chunk written. Called on the fetching task; the transfer waits for it. An
// exception it throws ends the fetch, and the side files stay.
using ProgressReport = std::function<void(std::uint64_t received, std::uint64_t total)>;

// The requester's end of one bidirectional peer stream.
class SongStream {
 public:
  virtual ~SongStream() = default;
  virtual ByteReader& reader() = 0;
  virtual ByteWriter& writer() = 0;
  // Finishes the sending half: the peer reads the end after the request.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // What a failure of this stream means to the node: a refusal shows as
  // NotAllowed, anything else stays as it is.
  virtual SyncError explain_failure(SyncError failure) = 0;
};

// What a fetch needs of the peer it asks: a new stream on the fetch's
// protocol.
class SongPeer {
 public:
  virtual ~SongPeer() = default;
  virtual asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() = 0;
};

// Fetches song `song_id` from `peer` into the file `dest`: reads the side
// files, opens a stream, asks for the song from the resume point, and
// receives it (receive_song). Every failure of the stream goes through its
// explain_failure. File work runs on the runtime's blocking pool; the
// coroutine itself may run on any executor.
asio::awaitable<Result<void>> fetch_song_file(SongPeer& peer, std::string song_id, std::string dest,
                                              ProgressReport progress);

// Steps after the sender's song header was read: records the announced
// hash, appends to (or, for a start at 0, first empties) the partial file
// with the bytes that follow on `bytes`, then checks the size and the hash
// and renames the partial file to `dest`.
asio::awaitable<Result<void>> receive_song_bytes(const response::Song& header, ByteReader& bytes,
                                                 const std::string& dest, const ProgressReport& progress);

}  // namespace tavorin::sync
