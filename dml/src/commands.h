#pragma once
// The three commands of tavorin-dml. Each returns the exit status: 0 for a
// normal end, 1 after writing an error line to `out`.
#include "byte_stream.h"
#include "command_line.h"

namespace tavorin::dml {

// One adapter line per adapter, then the end of output.
int probe(ByteSink& out);

// The ready line, then one response frame per request frame from `in`
// until `in` ends.
int serve(const ServeCommand& command, ByteSource& in, ByteSink& out);

// Holds whole 256 MiB blocks of device-local memory, writes the held line,
// and releases them when `in` ends.
int ballast(const BallastCommand& command, ByteSource& in, ByteSink& out);

// Parses the command line and runs the command; the usage text goes to
// `usage` for a command line that is not understood (status 2).
int run_command_line(std::span<const NativeStringView> args, ByteSource& in, ByteSink& out, std::FILE* usage);

}  // namespace tavorin::dml
