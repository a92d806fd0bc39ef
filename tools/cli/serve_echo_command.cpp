// tavorin serve-echo: runs a test service on the peer network (ALPN
// "DUMBPIPEV0"; each stream begins with the greeting "hello"), prints its id
// and its address as PeerAddress JSON, and serves until stopped. By default it
// echoes; --send BYTES makes it send that many bytes on each stream instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "command.h"
#include "console.h"
#include "sample/sample_service.h"

namespace tavorin::cli {
namespace {

int serve_echo(int argc, char** argv) {
  unsigned long long send_bytes = 0;
  bool send = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--send") == 0 && i + 1 < argc) {
      send = true;
      send_bytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: tavorin serve-echo [--send BYTES]\n");
      return 2;
    }
  }
  try {
    // One thread, like the endpoints of the raw stream benchmark: a hand-off
    // between two threads costs more than the service's work.
    sample::SampleService service(std::nullopt, /*threads=*/1);
    if (send) service.set_behaviour(sample::Behaviour::Send, send_bytes);
    std::printf("%s\n%s\n", service.id().to_string().c_str(), service.address().to_json().c_str());
    std::fflush(stdout);
    wait_until_stopped(/*or_end_of_input=*/false);  // serves until the process is stopped
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin serve-echo: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("serve-echo", "[--send BYTES]  run a test service; print its id and address", serve_echo);

}  // namespace tavorin::cli
