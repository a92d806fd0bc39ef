// tavorin-initial-flood PORT ID RATE SECONDS [--answer-retries] [--one-source]
// Sends valid QUIC Initials (fresh connection IDs and key shares) to a node on
// 127.0.0.1:PORT at RATE per second for SECONDS, each from its own loopback
// source address unless --one-source; with --answer-retries it answers each
// Retry as a client that receives at its address would, and goes no further.
// Prints what it sent and received (sync/bench/initial_flood.sh runs it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/tests/initial_flood.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: tavorin-initial-flood PORT ID RATE SECONDS [--answer-retries] [--one-source]\n");
    return 2;
  }
  auto id = tavorin::net::EndpointId::parse(argv[2]);
  if (!id) {
    std::fprintf(stderr, "not a device id: %s\n", argv[2]);
    return 2;
  }
  tavorin::net::testing::InitialFlood::Options options;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--answer-retries") == 0) options.answer_retries = true;
    else if (std::strcmp(argv[i], "--one-source") == 0) options.one_source = true;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  tavorin::net::testing::InitialFlood flood(port, *id, options);
  size_t sent = flood.send(static_cast<size_t>(rate * seconds), rate);
  flood.drain(200);
  std::printf("sent %zu Initials, received %zu datagrams, answered %zu Retries\n", sent, flood.received(),
              flood.retries_answered());
  return 0;
}
