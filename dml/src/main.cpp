// Entry point of tavorin-dml: a wide-character entry on Windows, so that
// arguments (the model path above all) arrive as UTF-16; standard input and
// output in binary mode for the frames of `serve`.
#include <exception>
#include <vector>

#include "commands.h"
#include "line_formats.h"

namespace {

int run(int argc, tavorin::dml::NativeChar** argv) {
  using namespace tavorin::dml;
  set_binary_stdio();
  FileSource in(stdin);
  FileSink out(stdout);
  try {
    const std::vector<NativeStringView> args(argv, argv + argc);
    const int status = run_command_line(args, in, out, stderr);
    out.flush();
    return status;
  } catch (const std::exception& failure) {
    // Failures outside the model runtime (memory, threads) still reach the
    // host as an error line.
    out.write(error_line(failure.what()));
    out.flush();
    return kExitFailed;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
