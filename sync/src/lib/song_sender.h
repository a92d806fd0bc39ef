// Sending a song's file to the device that asked for it, from the offset it
// may resume at. Used by both protocol handlers.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lib/byte_stream.h"
#include "lib/hash_cache.h"
#include "lib/messages.h"
#include "lib/result.h"

namespace tavorin::sync {

// Bytes are copied from the file to the stream through one buffer this big.
inline constexpr std::size_t kSongBufferSize = 262'144;

// With no path, writes Missing. Otherwise opens the file, takes its size and
// its BLAKE3 (from `hashes` while the file is unchanged, else by reading it),
// starts at the request's offset when its hash equals the file's and the
// offset is within the file (else at 0), writes the Song header and then the
// bytes from the start to the end. File work runs on the blocking pool, but
// for reads of bytes the system already holds in memory, which run here.
// Fails with the file's or the stream's error text; after a failure nothing
// more is written.
asio::awaitable<Result<void>> send_song(ByteWriter& out, std::optional<std::string> path,
                                        const request::Song& request, std::shared_ptr<HashCache> hashes);

}  // namespace tavorin::sync
