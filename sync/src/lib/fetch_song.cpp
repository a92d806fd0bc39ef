/*
 * Connects the song receiver to the node's peer streams. fetch_song turns the peer text into an id
 * and hands fetch_song_file a SongPeer; each open_stream call on it opens a stream for that id and
 * protocol, wrapped as a SongStream. Reads pass through the inactivity limit, writes go straight
 * to the QUIC writer.
 */
#include "lib/fetch_song.h"

#include <utility>

#include "lib/inactivity_limit.h"
#include "lib/quic_byte_stream.h"
#include "net/stream.h"

namespace tavorin::sync {
namespace {

// A stream of the endpoint layer seen as the receiver's SongStream.
class QuicSongStream final : public SongStream {
 public:
  QuicSongStream(PeerStream opened, std::chrono::milliseconds inactivity_limit)
      : opened_(std::move(opened)),
        quic_reader_(opened_.stream.recv),
        reader_(quic_reader_, inactivity_limit, [this] { quic_reader_.stop_soon(); }),
        writer_(opened_.stream.send) {}

  ByteReader& reader() override { return reader_; }
  ByteWriter& writer() override { return writer_; }
  asio::awaitable<Result<void>> finish() override {
    auto finished = co_await opened_.stream.send.finish();
    if (!finished) co_return failure_of(finished.error());
    co_return Result<void>{};
  }
  // Needs the connection, which is why the whole PeerStream is kept and not just its two halves.
  SyncError explain_failure(SyncError failure) override { return refusal_or(opened_.connection, std::move(failure)); }

 private:
  // Declared first because members are built in this order and those below are made from it.
  PeerStream opened_;
  QuicByteReader quic_reader_;
  InactivityLimitedReader reader_;
  QuicByteWriter writer_;
};

// The node's connections to one peer on one protocol.
class NodeSongPeer final : public SongPeer {
 public:
  NodeSongPeer(PeerStreams& peers, net::EndpointId id, std::string protocol)
      : peers_(peers), id_(std::move(id)), protocol_(std::move(protocol)) {}

  asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() override {
    Result<PeerStream> opened = co_await peers_.open_stream(id_, protocol_);
    if (!opened) co_return std::move(opened).error();
    co_return std::unique_ptr<SongStream>(
        std::make_unique<QuicSongStream>(std::move(opened).value(), peers_.inactivity_limit()));
  }

 private:
  PeerStreams& peers_;
  net::EndpointId id_;
  std::string protocol_;
};

}  // namespace

asio::awaitable<Result<void>> fetch_song(std::shared_ptr<SyncNode> node, std::string protocol, std::string peer,
                                         std::string song_id, std::string dest, ProgressReport progress) {
  Result<net::EndpointId> id = parse_peer(peer);
  if (!id) co_return std::move(id).error();
  NodeSongPeer song_peer(node->peers(), std::move(id).value(), std::move(protocol));
  // Awaited here so that song_peer and node stay in this frame until the transfer ends; song_peer
  // holds only a reference to the node's PeerStreams.
  co_return co_await fetch_song_file(song_peer, std::move(song_id), std::move(dest), std::move(progress));
}

}  // namespace tavorin::sync
