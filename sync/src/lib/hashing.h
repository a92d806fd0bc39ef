// BLAKE3 of a file, as the node names and checks songs.
#pragma once

#include <string>

#include "lib/result.h"
#include "port/read_only_file.h"

namespace tavorin::sync {

// The standard unkeyed BLAKE3 of the file at `path`, as 64 lower-case hex
// digits. Reads 8,192 bytes at a time on the calling thread (inside the node:
// the blocking pool) and hashes them in runs of 64 KiB. Fails with the file
// error's text.
Result<std::string> hash_file(const std::string& path);

// The same for a file already open, from its read position to its end.
Result<std::string> hash_open_file(port::ReadOnlyFile& file);

}  // namespace tavorin::sync
