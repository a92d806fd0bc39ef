// The node's two sides against a scripted endpoint speaking raw frames over
// loopback QUIC: a requesting SyncNode against answers no node of ours would
// give, and an answering SyncNode's song sending and share refusal seen
// through the bytes on the stream.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/frame.h"
#include "lib/hashing.h"
#include "lib/protocols.h"
#include "lib/quic_byte_stream.h"
#include "lib/song_sender.h"
#include "lib/sync_node.h"
#include "lib/utf8.h"
#include "runtime/join_handle.h"
#include "runtime/runtime.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
// preadv2(2) is stood in for so that a sender can be made to find none of
// its file's bytes in memory: every read then goes to the blocking pool.
std::atomic<bool> refuse_cached_reads{false};
}  // namespace

extern "C" ssize_t preadv2(int fd, const struct iovec* pieces, int count, off_t offset, int flags) {
  if (refuse_cached_reads.load()) {
    errno = EAGAIN;
    return -1;
  }
  // 64-bit: the offset goes whole in the low word.
  return ::syscall(SYS_preadv2, fd, pieces, count, offset, 0, flags);
}
#endif

namespace tavorin::sync {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the node runtime and waits for its value.
template <class T>
T on_runtime(asio::awaitable<T> task) {
  auto handle = runtime::spawn(std::move(task));
  auto done = std::make_shared<std::promise<void>>();
  handle.on_finish([done] { done->set_value(); });
  if (done->get_future().wait_for(60s) != std::future_status::ready) std::abort();
  return handle.take();
}

net::SecretKey random_key() {
  net::SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

// A provider over a directory: every file in it is a song; logs are kept.
class DirectoryProvider final : public sync::SongProvider {
 public:
  explicit DirectoryProvider(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::vector<SongEntry> catalog() override { return {}; }
  std::vector<SourceEntry> sources() override { return {}; }
  std::optional<std::string> song_file(const std::string& id) override {
    auto path = dir_ / id;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path.string();
  }
  bool is_allowed(const std::string&) override { return true; }
  std::optional<std::string> shared_song_file(const std::string&, const std::string&) override { return {}; }
  std::optional<std::string> song_details(const std::string&) override { return {}; }
  void log(const std::string& line) override {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

net::PeerAddress loopback(const net::Endpoint& endpoint) {
  return net::PeerAddress(endpoint.id(), {net::IpAddr(asio::ip::make_address("127.0.0.1"), endpoint.port())});
}

class PeerExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("tavorin-exchange-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    provider_ = std::make_shared<DirectoryProvider>(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<SyncNode> start_node() {
    auto key = random_key();
    auto node = SyncNode::start(key, provider_, SyncNode::Options{});
    EXPECT_TRUE(node.ok());
    return node.ok() ? *node : nullptr;
  }
  std::shared_ptr<net::Endpoint> bind(std::vector<std::string> alpns) {
    auto endpoint = net::Endpoint::bind(runtime::Runtime::get().executor(), random_key(), std::move(alpns));
    EXPECT_TRUE(endpoint.ok());
    return *endpoint;
  }

  std::filesystem::path dir_;
  std::shared_ptr<DirectoryProvider> provider_;
};

// ---- The requesting side against scripted answers.

// How the scripted answerer treats the one request it reads.
struct Script {
  std::optional<Response> answer;  // none: reset the stream unanswered
};

asio::awaitable<void> answer_once(std::shared_ptr<net::Endpoint> endpoint, Script script) {
  auto connection = co_await endpoint->accept();
  if (!connection) co_return;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return;
  QuicByteReader in(stream->recv);
  auto request = co_await read_frame<Request>(in);
  if (!script.answer) {
    (void)co_await stream->send.reset(0);
  } else {
    QuicByteWriter out(stream->send);
    (void)co_await write_frame(out, *script.answer);
    (void)co_await stream->send.finish();
    (void)co_await stream->send.stopped();
  }
  // Keep the connection until the requester is done with it.
  (void)co_await connection->accept_bi();
}

enum class Ask { Catalog, Details, Sources };

asio::awaitable<std::string> ask(std::shared_ptr<SyncNode> node, Ask what, std::string peer) {
  switch (what) {
    case Ask::Catalog: {
      auto r = co_await node->fetch_catalog(peer);
      co_return r ? std::string("ok") : r.error().display();
    }
    case Ask::Details: {
      auto r = co_await node->fetch_details(peer, "a");
      co_return r ? *r : r.error().display();
    }
    case Ask::Sources: {
      auto r = co_await node->fetch_sources(peer);
      co_return r ? std::string("ok") : r.error().display();
    }
  }
  co_return std::string();
}

// Answers of the wrong kind, and a peer that drops the request unanswered.
TEST_F(PeerExchangeTest, RequesterJudgesTheAnswer) {
  struct Case {
    Ask ask;
    std::optional<Response> answer;
    std::string expected;  // a result, or the error's display text
  };
  const std::vector<Case> cases = {
      {Ask::Catalog, Response{response::Missing{}}, "an answer that isn't a song list"},
      {Ask::Catalog, Response{response::Sources{}}, "an answer that isn't a song list"},
      {Ask::Details, Response{response::Catalog{}}, "an answer that isn't a song's details"},
      {Ask::Details, Response{response::Missing{}}, "that device doesn't have this song"},
      {Ask::Details, Response{response::Details{"{\"a\":1}"}}, "{\"a\":1}"},
      {Ask::Sources, Response{response::Missing{}}, "an answer that isn't a list of sources"},
      {Ask::Sources, Response{response::Sources{}}, "ok"},
  };
  for (const auto& c : cases) {
    auto answerer = bind({kSyncProtocol});
    auto node = start_node();
    ASSERT_TRUE(node->add_peer_address(loopback(*answerer).to_json()).ok());
    runtime::spawn_detached(answer_once(answerer, Script{c.answer}));
    EXPECT_EQ(on_runtime(ask(node, c.ask, answerer->id().to_string())), c.expected);
    on_runtime(node->shutdown());
  }
}

// A device from before details drops the request: the stream's own error
// comes back as Failed.
TEST_F(PeerExchangeTest, DroppedDetailsRequestIsFailedWithTheStreamError) {
  auto answerer = bind({kSyncProtocol});
  auto node = start_node();
  ASSERT_TRUE(node->add_peer_address(loopback(*answerer).to_json()).ok());
  runtime::spawn_detached(answer_once(answerer, Script{std::nullopt}));
  auto failure = on_runtime(ask(node, Ask::Details, answerer->id().to_string()));
  EXPECT_FALSE(failure.empty());
  EXPECT_NE(failure, "that device doesn't have this song");
  EXPECT_NE(failure, "an answer that isn't a song's details");
  on_runtime(node->shutdown());
}

asio::awaitable<std::string> connect_by(std::shared_ptr<SyncNode> node, net::EndpointId peer, std::string protocol) {
  auto connection = co_await node->peers().connect(peer, protocol);
  co_return connection ? std::string("connected") : connection.error().display();
}

// A device that does not offer the share protocol is from before sharing; a
// failed handshake on the sync protocol is only unreachable.
TEST_F(PeerExchangeTest, HandshakeWithoutTheProtocolIsOldVersionOnlyForSharing) {
  auto old_device = bind({kSyncProtocol});
  auto other_device = bind({kShareProtocol});
  auto node = start_node();
  ASSERT_TRUE(node->add_peer_address(loopback(*old_device).to_json()).ok());
  ASSERT_TRUE(node->add_peer_address(loopback(*other_device).to_json()).ok());
  EXPECT_EQ(on_runtime(connect_by(node, old_device->id(), kShareProtocol)), "that device's app is from before sharing");
  EXPECT_EQ(on_runtime(connect_by(node, other_device->id(), kSyncProtocol)), "that device can't be reached");
  on_runtime(node->shutdown());
}

// ---- The answering side seen from a raw requester.

struct SongAnswer {
  std::optional<response::Song> header;  // none: Missing
  std::string bytes;                    // what followed the header
  std::string failure;                  // a stream failure, if any
};

asio::awaitable<SongAnswer> request_song(std::shared_ptr<net::Endpoint> requester, net::PeerAddress to,
                                         std::string protocol, Request request) {
  SongAnswer answer;
  auto connection = co_await requester->connect(to, protocol);
  if (!connection) co_return SongAnswer{{}, {}, connection.error().message()};
  auto stream = co_await connection->open_bi();
  QuicByteWriter out(stream->send);
  (void)co_await write_frame(out, request);
  (void)co_await stream->send.finish();
  QuicByteReader in(stream->recv);
  auto response = co_await read_frame<Response>(in);
  if (!response) co_return SongAnswer{{}, {}, response.error().message()};
  if (auto* song = std::get_if<response::Song>(&*response)) answer.header = *song;
  auto rest = co_await stream->recv.read_to_end(64 << 20);
  if (!rest) co_return SongAnswer{answer.header, {}, rest.error().message()};
  answer.bytes.assign(rest->begin(), rest->end());
  co_return answer;
}

// The start a song request gets, by its offset and hash.
TEST_F(PeerExchangeTest, SongIsSentFromTheOffsetItsHashAllows) {
  std::string contents(kSongBufferSize * 2 + 12345, '\0');
  std::mt19937 random(7);
  for (auto& c : contents) c = static_cast<char>(random());
  std::ofstream(dir_ / "song", std::ios::binary) << contents;
  std::string hash = *hash_file((dir_ / "song").string());
  const uint64_t size = contents.size();

  struct Case {
    uint64_t offset;
    std::optional<std::string> hash;
    uint64_t start;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 0},
      {1000, std::nullopt, 0},
      {1000, std::string(64, '0'), 0},
      {1000, hash, 1000},
      {kSongBufferSize + 1, hash, kSongBufferSize + 1},
      {size, hash, size},
      {size + 1, hash, 0},
  };
  auto node = start_node();
  auto requester = bind({});
  auto address = net::PeerAddress::from_json(node->address());
  ASSERT_TRUE(address.ok());
  // Read where the sender runs (the file is in memory) and, on Linux, with
  // every read sent to the blocking pool as for a file still on the disk.
  for (bool refused : {false, true}) {
#if defined(__linux__)
    refuse_cached_reads = refused;
#else
    if (refused) break;
#endif
    for (const auto& c : cases) {
      Request request{request::Song{"song", c.offset, c.hash}};
      auto answer = on_runtime(request_song(requester, *address, kSyncProtocol, request));
      ASSERT_TRUE(answer.header) << answer.failure;
      EXPECT_EQ(answer.header->size, size);
      EXPECT_EQ(answer.header->hash, hash);
      EXPECT_EQ(answer.header->offset, c.start) << "offset " << c.offset << (refused ? ", from the pool" : "");
      EXPECT_TRUE(answer.bytes == contents.substr(c.start)) << "offset " << c.offset << (refused ? ", from the pool" : "");
    }
  }
#if defined(__linux__)
  refuse_cached_reads = false;
#endif
  EXPECT_TRUE(provider_->logs().empty());

  Request unknown{request::Song{"unknown", 0, std::nullopt}};
  auto missing = on_runtime(request_song(requester, *address, kSyncProtocol, unknown));
  EXPECT_EQ(missing.failure, "");
  EXPECT_FALSE(missing.header);
  EXPECT_EQ(provider_->logs(), std::vector<std::string>{"asked for a song it couldn't make a file of"});
  on_runtime(node->shutdown());
}

// Bytes this process has read from files and the like, as the kernel counts
// them ("rchar").
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The sender keeps a song's hash while its file is unchanged: a resume near
// the end of a 32 MiB song reads what it sends, not the whole file again for
// its hash. A file changed in any way (its content, even with the size and
// modification time put back; its size) is hashed again.
TEST_F(PeerExchangeTest, ASongsHashIsKeptUntilItsFileChanges) {
  const std::filesystem::path song = dir_ / "song";
  std::string contents(32 << 20, '\0');
  std::mt19937 random(8);
  for (auto& c : contents) c = static_cast<char>(random());
  std::ofstream(song, std::ios::binary) << contents;
  const uint64_t size = contents.size();
  auto node = start_node();
  auto requester = bind({});
  auto address = net::PeerAddress::from_json(node->address());
  ASSERT_TRUE(address.ok());
  auto ask = [&](uint64_t offset, std::optional<std::string> hash) {
    return on_runtime(request_song(requester, *address, kSyncProtocol, Request{request::Song{"song", offset, hash}}));
  };

  auto first = ask(0, std::nullopt);
  ASSERT_TRUE(first.header) << first.failure;
  const std::string hash = first.header->hash;
  const uint64_t before = bytes_read_by_process();
  auto resumed = ask(size - 1000, hash);
  const uint64_t read = bytes_read_by_process() - before;
  ASSERT_TRUE(resumed.header) << resumed.failure;
  EXPECT_EQ(resumed.header->offset, size - 1000);
  EXPECT_EQ(resumed.bytes, contents.substr(size - 1000));
  EXPECT_LT(read, size / 4) << "the file was read again for its hash";

  const auto written = std::filesystem::last_write_time(song);
  {
    std::fstream file(song, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(12345);
    file.put(static_cast<char>(contents[12345] ^ 0x01));
  }
  std::filesystem::last_write_time(song, written);
  auto changed = ask(size - 1000, hash);
  ASSERT_TRUE(changed.header) << changed.failure;
  EXPECT_EQ(changed.header->offset, 0u);
  EXPECT_EQ(changed.header->hash, *hash_file(song.string()));

  std::ofstream(song, std::ios::binary | std::ios::app) << "more";
  auto longer = ask(0, std::nullopt);
  ASSERT_TRUE(longer.header) << longer.failure;
  EXPECT_EQ(longer.header->size, size + 4);
  EXPECT_EQ(longer.header->hash, *hash_file(song.string()));
  on_runtime(node->shutdown());
}

asio::awaitable<std::string> send_raw(std::shared_ptr<net::Endpoint> requester, net::PeerAddress to, std::string body) {
  auto connection = co_await requester->connect(to, kSyncProtocol);
  if (!connection) co_return connection.error().message();
  auto stream = co_await connection->open_bi();
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(body.size() >> (24 - 8 * i));
  frame += body;
  (void)co_await stream->send.write_all(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  (void)co_await stream->send.finish();
  auto rest = co_await stream->recv.read_to_end(1 << 20);
  co_return rest ? "answered with " + std::to_string(rest->size()) + " bytes" : rest.error().message();
}

// A request the answerer cannot read is dropped unanswered and logged; the
// line is valid UTF-8 even when the error quotes a peer's bad byte.
TEST_F(PeerExchangeTest, UnreadableRequestIsDroppedAndLogged) {
  auto node = start_node();
  auto requester = bind({});
  auto address = net::PeerAddress::from_json(node->address());
  ASSERT_TRUE(address.ok());
  for (std::string body : {std::string(R"({"type":"lyrics"})"), std::string("not json"), std::string(),
                           std::string("{\"type\":\"\xff\"}")}) {
    auto before = provider_->logs().size();
    auto outcome = on_runtime(send_raw(requester, *address, body));
    EXPECT_EQ(outcome.rfind("answered", 0), std::string::npos) << body << ": " << outcome;
    for (int i = 0; i < 200 && provider_->logs().size() == before; ++i) std::this_thread::sleep_for(5ms);
    auto logs = provider_->logs();
    ASSERT_EQ(logs.size(), before + 1) << body;
    EXPECT_EQ(logs.back().rfind("answering a peer: ", 0), 0u) << logs.back();
    EXPECT_GT(logs.back().size(), std::string("answering a peer: ").size());
    EXPECT_TRUE(is_valid_utf8(logs.back())) << logs.back();
  }
  on_runtime(node->shutdown());
}

// On the share protocol only song requests are answered: anything else has
// its answer reset with 403, and a song the host does not share is Missing.
TEST_F(PeerExchangeTest, ShareProtocolAnswersOnlySongs) {
  auto node = start_node();
  auto requester = bind({});
  auto address = net::PeerAddress::from_json(node->address());
  ASSERT_TRUE(address.ok());
  auto refused = on_runtime(request_song(requester, *address, kShareProtocol, Request{request::Catalog{}}));
  EXPECT_FALSE(refused.header);
  EXPECT_NE(refused.failure.find("403"), std::string::npos) << refused.failure;
  auto unshared =
      on_runtime(request_song(requester, *address, kShareProtocol, Request{request::Song{"song", 0, std::nullopt}}));
  EXPECT_EQ(unshared.failure, "");
  EXPECT_FALSE(unshared.header);
  on_runtime(node->shutdown());
}

}  // namespace
}  // namespace tavorin::sync
