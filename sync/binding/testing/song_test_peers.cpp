// Test-build exports: peers built right on the endpoint layer that do what
// no node does, for the song transfer's failure cases.
//
//   0  answers a song request with the true header of the file at `path` and
//      then ends the stream after half of its bytes;
//   1  sends the whole file but with one byte flipped;
//   2  offers only "tavorin/sync/1" (an app from before sharing) and answers
//      nothing;
//   3  sends the whole file and then 8 MiB more;
//   4  announces a start at byte 999,999,999, whatever was asked;
//   5  announces "the hash of the song" for a hash;
//   6  reads the request and never answers;
//   7  answers with a frame whose JSON holds a 0xFF byte.
// The result is the peer's PeerAddress JSON (raw UTF-8). Peers live until
// the process ends.
//
// And a requester that asks a node on "tavorin/share/1" for a song's
// details and then, on the same connection, for the song itself.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sodium.h>

#include "binding/boundary.h"
#include "lib/frame.h"
#include "lib/hashing.h"
#include "lib/protocols.h"
#include "lib/quic_byte_stream.h"
#include "port/read_only_file.h"
#include "song_test_lies.h"
#include "runtime/blocking.h"
#include "net/endpoint.h"
#include "runtime/join_handle.h"
#include "tavorin_sync/tavorin_sync.h"

namespace tavorin::binding {
namespace {


constexpr std::size_t kMoreThanAnnounced = 8 << 20;
constexpr uint64_t kStartNobodyAskedFor = 999'999'999;

std::vector<uint8_t> file_bytes(const std::string& path) {
  auto file = port::ReadOnlyFile::open(path);
  if (!file) throw std::runtime_error(file.error().message);
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> piece(1 << 16);
  for (;;) {
    auto got = file->read(piece);
    if (!got) throw std::runtime_error(got.error().message);
    if (*got == 0) return bytes;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// Writes `body` as one frame, bytes as they are.
asio::awaitable<net::Result<void>> write_raw_frame(net::SendStream& out, std::string body) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  co_return co_await out.write_all(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
}

asio::awaitable<void> answer(Lie lie, std::string path, net::BiStream stream) {
  sync::QuicByteReader in(stream.recv);
  sync::QuicByteWriter out(stream.send);
  auto request = co_await sync::read_frame<sync::Request>(in);
  if (!request) co_return;
  if (lie == Lie::NeverAnswers) {
    // Holds the stream open without a word until the requester gives up.
    (void)co_await stream.send.stopped();
    co_return;
  }
  if (lie == Lie::NotUtf8) {
    (void)co_await write_raw_frame(stream.send, "{\"type\":\"song\",\"hash\":\"\xff\"}");
    (void)co_await stream.send.finish();
    (void)co_await stream.send.stopped();
    co_return;
  }
  // Named jobs: GCC 12 destroys temporaries of a co_await expression twice.
  auto hashing = [&path] { return sync::hash_file(path); };
  auto hash = co_await runtime::run_blocking(hashing);
  auto reading = [&path] { return file_bytes(path); };
  auto bytes = co_await runtime::run_blocking(reading);
  if (!hash) co_return;
  sync::response::Song song{bytes.size(), *hash, 0};
  if (lie == Lie::StartsElsewhere) song.offset = kStartNobodyAskedFor;
  if (lie == Lie::HashIsText) song.hash = "the hash of the song";
  const sync::Response header = song;
  auto sent = co_await sync::write_frame(out, header);
  if (!sent) co_return;
  if (lie == Lie::EndsEarly) bytes.resize(bytes.size() / 2);
  if (lie == Lie::FlipsAByte && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x20;
  if (lie == Lie::SendsMore) bytes.resize(bytes.size() + kMoreThanAnnounced, 0x55);
  auto written = co_await out.write_all(bytes);
  if (!written) co_return;
  auto finished = co_await stream.send.finish();
  if (!finished) co_return;
  auto stopped = co_await stream.send.stopped();
  (void)stopped;
}

asio::awaitable<void> serve(Lie lie, std::string path, net::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    runtime::spawn_detached(answer(lie, path, std::move(stream).value()));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<net::Endpoint> endpoint, Lie lie, std::string path) {
  for (;;) {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return;
    runtime::spawn_detached(serve(lie, path, std::move(connection).value()));
  }
}

std::string start_peer(Lie lie, std::string path) {
  net::SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), secret, {sync::kSyncProtocol});
  if (!endpoint) throw std::runtime_error(endpoint.error().message());
  static std::mutex mutex;
  static auto* peers = new std::vector<std::shared_ptr<net::Endpoint>>;
  {
    std::lock_guard lock(mutex);
    peers->push_back(*endpoint);
  }
  if (lie != Lie::NoSharing) runtime::spawn_detached(accept_loop(*endpoint, lie, std::move(path)));
  return (*endpoint)->address().to_json();
}

// Writes `request` on a new stream of `connection` and finishes it.
asio::awaitable<net::Result<net::BiStream>> ask(net::Connection& connection, const sync::Request& request) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::move(stream).error();
  sync::QuicByteWriter out(stream->send);
  auto sent = co_await sync::write_frame(out, request);
  if (!sent) co_return net::Error(sent.error().message());
  auto finished = co_await stream->send.finish();
  if (!finished) co_return std::move(finished).error();
  co_return std::move(stream).value();
}

// "details: <what happened>; song: <size> <bytes that followed>".
asio::awaitable<std::string> details_then_song(std::string address_json, std::string song_id) {
  net::SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), secret, {});
  if (!endpoint) co_return "bind: " + endpoint.error().message();
  auto address = net::PeerAddress::from_json(address_json);
  if (!address) co_return "address: " + address.error().message();
  auto connection = co_await (*endpoint)->connect(*address, sync::kShareProtocol);
  if (!connection) co_return "connect: " + connection.error().message();

  std::string report = "details: ";
  const sync::Request details = sync::request::Details{song_id};
  auto first = co_await ask(*connection, details);
  if (!first) co_return report + "ask failed: " + first.error().message();
  std::vector<uint8_t> piece(1024);
  auto read = co_await first->recv.read_some(piece);
  if (read) {
    report += "answered";
  } else if (read.error().reset_code()) {
    report += "reset " + std::to_string(*read.error().reset_code());
  } else {
    report += read.error().message();
  }

  const sync::Request song = sync::request::Song{song_id, 0, std::nullopt};
  auto second = co_await ask(*connection, song);
  if (!second) co_return report + "; song: ask failed: " + second.error().message();
  sync::QuicByteReader in(second->recv);
  auto header = co_await sync::read_frame<sync::Response>(in);
  if (!header) co_return report + "; song: " + header.error().message();
  const auto* song_header = std::get_if<sync::response::Song>(&*header);
  if (song_header == nullptr) co_return report + "; song: another answer";
  auto rest = co_await second->recv.read_to_end(std::size_t{1} << 30);
  if (!rest) co_return report + "; song: " + rest.error().message();
  co_await (*endpoint)->close();
  co_return report + "; song: " + std::to_string(song_header->size) + " " + std::to_string(rest->size());
}

}  // namespace
}  // namespace tavorin::binding

using namespace tavorin::binding;

extern "C" TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_test_song_peer_start(uint8_t lie, TavorinSyncBuffer path,
                                                                                  TavorinCallStatus* status) {
  OwnedBuffer path_arg(path);
  return call_sync(status, [&] {
    std::string file = lift_string_arg("path", path_arg.release());
    return lower_raw_string(start_peer(static_cast<Lie>(lie), std::move(file)));
  });
}

extern "C" TAVORIN_SYNC_EXPORT TavorinSyncBuffer tavorin_sync_test_share_details_then_song(TavorinSyncBuffer address,
                                                                                         TavorinSyncBuffer song_id,
                                                                                         TavorinCallStatus* status) {
  OwnedBuffer address_arg(address);
  OwnedBuffer song_arg(song_id);
  return call_sync(status, [&] {
    std::string json = lift_string_arg("address", address_arg.release());
    std::string song = lift_string_arg("song_id", song_arg.release());
    auto report = asio::co_spawn(tavorin::runtime::Runtime::get().executor(), details_then_song(json, song),
                                 asio::use_future);
    return lower_raw_string(report.get());
  });
}
