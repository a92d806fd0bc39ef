#include "lib/fetch_song.h"

#include <utility>

#include "lib/quic_byte_stream.h"
#include "net/stream.h"

namespace tavorin::sync {
namespace {

// A stream of the endpoint layer seen as the receiver's SongStream.
class QuicSongStream final : public SongStream {
 public:
  explicit QuicSongStream(net::BiStream stream)
      : stream_(std::move(stream)), reader_(stream_.recv), writer_(stream_.send) {}

  ByteReader& reader() override { return reader_; }
  ByteWriter& writer() override { return writer_; }
  asio::awaitable<Result<void>> finish() override {
    auto finished = co_await stream_.send.finish();
    if (!finished) co_return failure_of(finished.error());
    co_return Result<void>{};
  }

 private:
  net::BiStream stream_;
  QuicByteReader reader_;
  QuicByteWriter writer_;
};

// The node's connections to one peer on one protocol.
class NodeSongPeer final : public SongPeer {
 public:
  NodeSongPeer(PeerStreams& peers, net::EndpointId id, std::string protocol)
      : peers_(peers), id_(std::move(id)), protocol_(std::move(protocol)) {}

  asio::awaitable<Result<std::unique_ptr<SongStream>>> open_stream() override {
    Result<net::BiStream> stream = co_await peers_.open_stream(id_, protocol_);
    if (!stream) co_return std::move(stream).error();
    co_return std::unique_ptr<SongStream>(std::make_unique<QuicSongStream>(std::move(stream).value()));
  }

  asio::awaitable<SyncError> explain_read_failure(SyncError read_error) override {
    co_return peers_.refusal_or(id_, protocol_, std::move(read_error));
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
  co_return co_await fetch_song_file(song_peer, std::move(song_id), std::move(dest), std::move(progress));
}

}  // namespace tavorin::sync
