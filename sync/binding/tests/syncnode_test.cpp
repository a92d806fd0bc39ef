// SyncNode through its exports: real nodes in this process talking QUIC over
// loopback, introduced to each other with address and add_peer_address, each
// answering from a host SongProvider over a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "silent_port.h"
#include "syncnode_host.h"

namespace {

using namespace node_host;
using namespace std::chrono_literals;

Song song(const std::string& id, bool needs_split = false) {
  return Song{.song_id = id, .title = "Title " + id, .artist = std::nullopt, .audio_hash = "hash-" + id,
              .needs_split = needs_split, .details_version = std::nullopt};
}

class SyncNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { use_library(async_host::production()); }
  void TearDown() override {
    for (auto* p : providers_) p->remove_files();
  }

  Provider& provider() {
    auto& p = Provider::make();
    providers_.push_back(&p);
    return p;
  }
  std::unique_ptr<Node> node(Provider& p, const std::string& key = random_key()) {
    return std::make_unique<Node>(key, p);
  }
  // A node that answers with `p`, and one that asks it, introduced.
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> answerer_and_asker(Provider& p) {
    auto answerer = node(p);
    auto asker = node(provider());
    asker->introduce(*answerer);
    return {std::move(answerer), std::move(asker)};
  }

  std::vector<Provider*> providers_;
};

// The key check comes before anything else; a 32-byte key always names the
// same device, written as 64 lower-case hex digits.
TEST_F(SyncNodeTest, StartTakesExactly32KeyBytes) {
  auto& p = provider();
  for (size_t length : {0, 31, 33}) {
    auto started = Node::start(std::string(length, '\x07'), p);
    EXPECT_EQ(started.failure, "Failed: a secret key is 32 bytes") << length << " bytes";
  }
  std::string key = random_key();
  std::string first_id;
  {
    Node first(key, p);
    first_id = first.id();
    EXPECT_EQ(first_id.size(), 64u);
    EXPECT_EQ(first_id.find_first_not_of("0123456789abcdef"), std::string::npos) << first_id;
    EXPECT_EQ(first.shutdown(), TAVORIN_STATUS_OK);
  }
  EXPECT_EQ(Node(key, p).id(), first_id);
}

// Arguments that fail to convert are reported as such, each with its name,
// and whatever the call took over is released: the provider of a start whose
// key does not decode is freed.
TEST_F(SyncNodeTest, ArgumentsThatFailToConvertReleaseWhatTheCallTook) {
  const Library& lib = *current_library();
  auto start = [&](const std::string& key_bytes, uint64_t provider) {
    uint64_t future = lib.fn<uint64_t(TavorinSyncBuffer, uint64_t)>("tavorin_sync_fn_constructor_syncnode_start")(
        raw(key_bytes), provider);
    TavorinCallStatus status;
    finish_future<uint64_t>("u64", future, status);
    return describe_failure(lib, status);
  };
  auto& p = provider();
  EXPECT_EQ(start(Encoder().str(random_key()).bytes() + "x", p.handle()),
            "unexpected: Failed to convert arg 'secret_key':\njunk data left in buffer after lifting (count: 1)");
  EXPECT_EQ(p.frees(), 1);
  EXPECT_EQ(start(Encoder().str(random_key()).bytes(), 0),
            "unexpected: Failed to convert arg 'provider':\na null SongProvider handle");

  auto n = node(provider());
  for (const char* fetch : {"tavorin_sync_fn_method_syncnode_fetch_song", "tavorin_sync_fn_method_syncnode_fetch_shared_song"}) {
    uint64_t future = lib.fn<uint64_t(uint64_t, TavorinSyncBuffer, TavorinSyncBuffer, TavorinSyncBuffer, uint64_t)>(fetch)(
        lib.fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_syncnode")(n->handle()), raw(n->id()), raw("song"),
        raw("/tmp/never-written"), 0);
    TavorinCallStatus status;
    finish_future<void>("void", future, status);
    EXPECT_EQ(describe_failure(lib, status), "unexpected: Failed to convert arg 'progress':\na null TransferProgress handle")
        << fetch;
  }
}

// The catalog comes in the answerer's order, songs waiting for a split
// included; the connection is made once, admitted once, and reported direct.
TEST_F(SyncNodeTest, FetchesTheCatalogOverOneAdmittedConnection) {
  auto& p = provider();
  std::vector<Song> catalog = {song("a"), song("b", true), song("c")};
  for (const auto& s : catalog) p.add_entry(s);
  auto [answerer, asker] = answerer_and_asker(p);

  EXPECT_EQ(asker->connection_kind(answerer->id()), "none");
  for (int round = 0; round < 2; ++round) {
    auto fetched = asker->fetch_catalog(answerer->id());
    ASSERT_TRUE(fetched.ok()) << fetched.failure;
    EXPECT_EQ(*fetched.value, catalog);
  }
  EXPECT_EQ(asker->connection_kind(answerer->id()), "direct");
  EXPECT_EQ(p.asked_is_allowed(), std::vector<std::string>{asker->id()});
  EXPECT_TRUE(p.logs().empty());
}

// Details and sources, each answer as the answering app gave it.
TEST_F(SyncNodeTest, FetchesDetailsAndSources) {
  auto& p = provider();
  const std::string details = R"({"song":{"title":"A"},"chords":"C G","words":"la \"la\""})";
  p.set_details("a", details);
  std::vector<Source> sources = {
      Source{"s1", "jellyfin", "Home", "http://10.0.0.2:8096", {"http://home:8096"}, "me", false, "token"},
      Source{"s2", "subsonic", "Old", "http://old", {}, std::nullopt, true, "pass"}};
  p.set_sources(sources);
  auto [answerer, asker] = answerer_and_asker(p);

  struct Case {
    std::string song_id;
    std::string value;
    std::string failure;
  };
  for (const Case& c : {Case{"a", details, ""}, Case{"unknown", "", "NotFound"}}) {
    auto fetched = asker->fetch_details(answerer->id(), c.song_id);
    EXPECT_EQ(fetched.value.value_or(""), c.value) << c.song_id;
    EXPECT_EQ(fetched.failure, c.failure) << c.song_id;
  }
  auto fetched = asker->fetch_sources(answerer->id());
  ASSERT_TRUE(fetched.ok()) << fetched.failure;
  EXPECT_EQ(*fetched.value, sources);
  EXPECT_TRUE(p.logs().empty()) << p.logs().front();
}

// A device the account does not know (or that the app could not judge) has
// its connection closed with 403 right after the handshake. Wherever the
// close meets the request (opening the stream, writing the request, awaiting
// the answer) and however many requests are under way, the requester reports
// NotAllowed, for every kind of request. Nothing is logged.
TEST_F(SyncNodeTest, RefusedDeviceIsAlwaysNotAllowed) {
  struct Case {
    Provider::Admit admit;
    std::chrono::milliseconds delay;  // before is_allowed answers
    int tries;
  };
  for (const Case& c : {Case{Provider::Admit::Deny, 0ms, 10}, Case{Provider::Admit::Fail, 0ms, 10},
                        Case{Provider::Admit::Deny, 300ms, 1}, Case{Provider::Admit::Fail, 300ms, 1}}) {
    SCOPED_TRACE(testing::Message() << "admit " << static_cast<int>(c.admit) << ", delay " << c.delay.count());
    auto& p = provider();
    p.add_entry(song("a"));
    p.admit(c.admit, c.delay);
    auto [answerer, asker] = answerer_and_asker(p);
    for (int i = 0; i < c.tries; ++i) {
      EXPECT_EQ(asker->fetch_catalog(answerer->id()).failure, "NotAllowed") << "try " << i;
      EXPECT_EQ(asker->fetch_details(answerer->id(), "a").failure, "NotAllowed") << "try " << i;
      EXPECT_EQ(asker->fetch_sources(answerer->id()).failure, "NotAllowed") << "try " << i;
    }
    std::vector<std::string> together(8);
    std::vector<std::thread> threads;
    for (auto& failure : together) {
      threads.emplace_back([&, answerer = answerer.get(), asker = asker.get()] {
        failure = asker->fetch_catalog(answerer->id()).failure;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(together, std::vector<std::string>(8, "NotAllowed"));
    EXPECT_TRUE(p.logs().empty());
  }
}

// A provider call that fails ends only the stream it answers: the requester
// sees the stream dropped, the app's log gets the fault, and the next request
// on the same connection is answered.
TEST_F(SyncNodeTest, FailingProviderCallEndsOnlyItsStream) {
  auto& p = provider();
  p.set_details("a", "{}");
  p.break_method("catalog");
  auto [answerer, asker] = answerer_and_asker(p);

  auto fetched = asker->fetch_catalog(answerer->id());
  EXPECT_EQ(fetched.failure.rfind("Failed: ", 0), 0u) << fetched.failure;
  ASSERT_TRUE(p.wait_for_logs(1));
  EXPECT_EQ(p.logs(), std::vector<std::string>{"answering a peer: catalog is broken"});

  EXPECT_EQ(asker->fetch_details(answerer->id(), "a").value.value_or("?"), "{}");
  EXPECT_EQ(p.asked_is_allowed().size(), 1u);
}

// A host answer to catalog that cannot be read fails that request with the
// error lifting it gives, in the app's log; the requester sees the stream
// dropped, and the connection still answers.
TEST_F(SyncNodeTest, UnreadableCatalogAnswerEndsOnlyItsStream) {
  auto str = [](const std::string& text) { return testkit::Encoder().str(text).bytes(); };
  // One entry: id, title, no artist, hash, no tab hash, no stems version,
  // the split flag, no details version.
  auto one_song = [&](const std::string& title, int artist_tag, int split_flag) {
    return async_host::bytes({0, 0, 0, 1}) + str("a") + str(title) + async_host::bytes({artist_tag}) + str("h") + async_host::bytes({0, 0, split_flag, 0});
  };
  struct Case {
    const char* name;
    std::string encoded;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"cut short", one_song("t", 0, 0).substr(0, 17), "not enough bytes remaining in buffer (2 < 4)"},
      {"title not UTF-8", one_song("\xC3(", 0, 0), "invalid UTF-8 in String"},
      {"bad option tag", one_song("t", 7, 0), "unexpected tag byte for Option"},
      {"split flag 2", one_song("t", 0, 2), "unexpected byte for Boolean"},
      {"negative count", async_host::bytes({0xFF, 0xFF, 0xFF, 0xFF}), "unexpected negative count for Sequence"},
      {"count beyond the entries", async_host::bytes({0, 0, 0, 2}) + one_song("t", 0, 0).substr(4),
       "not enough bytes remaining in buffer (0 < 4)"},
      {"junk after", one_song("t", 0, 0) + "!", "junk data left in buffer after lifting (count: 1)"},
  };
  auto& p = provider();
  p.add_entry(song("fine"));
  auto [answerer, asker] = answerer_and_asker(p);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    p.answer_catalog_with(cases[i].encoded);
    auto fetched = asker->fetch_catalog(answerer->id());
    EXPECT_EQ(fetched.failure.rfind("Failed: ", 0), 0u) << fetched.failure;
    ASSERT_TRUE(p.wait_for_logs(i + 1));
    EXPECT_EQ(p.logs().back(), "answering a peer: " + cases[i].logged);
  }
  p.answer_catalog_with(encode(std::vector<Song>{song("fine")}));
  auto fetched = asker->fetch_catalog(answerer->id());
  ASSERT_TRUE(fetched.ok()) << fetched.failure;
  EXPECT_EQ(*fetched.value, std::vector<Song>{song("fine")});
}

// The answerer writes a catalog longer than a frame may be; the requester
// refuses it without reading it.
TEST_F(SyncNodeTest, CatalogOver16MiBIsRefusedByTheRequester) {
  auto& p = provider();
  Song huge = song("huge");
  huge.title = std::string(16 * 1024 * 1024 + 1, 'x');
  p.add_entry(huge);
  auto [answerer, asker] = answerer_and_asker(p);
  EXPECT_EQ(asker->fetch_catalog(answerer->id()).failure, "Failed: a frame too long to be ours");
}

// After the peer restarts with the same key (at a new address), the stale
// cached connection is replaced and the request succeeds.
TEST_F(SyncNodeTest, PeerRestartedWithTheSameKeyIsReachedAgain) {
  std::string key = random_key();
  auto& before = provider();
  before.add_entry(song("before"));
  auto answerer = node(before, key);
  auto asker = node(provider());
  asker->introduce(*answerer);
  ASSERT_TRUE(asker->fetch_catalog(answerer->id()).ok());
  ASSERT_EQ(answerer->shutdown(), TAVORIN_STATUS_OK);
  answerer.reset();

  auto& after = provider();
  after.add_entry(song("after"));
  auto restarted = node(after, key);
  asker->introduce(*restarted);
  auto fetched = asker->fetch_catalog(restarted->id());
  ASSERT_TRUE(fetched.ok()) << fetched.failure;
  EXPECT_EQ(*fetched.value, std::vector<Song>{song("after")});
}

// 64 fetches at once, from host threads of their own, half to each of two
// peers: every one gets its own peer's catalog.
TEST_F(SyncNodeTest, SixtyFourConcurrentFetchesFromTwoPeers) {
  auto& left = provider();
  auto& right = provider();
  for (int i = 0; i < 50; ++i) {
    left.add_entry(song("left-" + std::to_string(i)));
    right.add_entry(song("right-" + std::to_string(i)));
  }
  auto left_node = node(left);
  auto right_node = node(right);
  auto asker = node(provider());
  asker->introduce(*left_node);
  asker->introduce(*right_node);

  const int kFetches = 64;
  std::vector<std::string> failures(kFetches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFetches; ++i) {
    threads.emplace_back([&, i] {
      bool to_left = i % 2 == 0;
      auto fetched = asker->fetch_catalog((to_left ? left_node : right_node)->id());
      if (!fetched.ok()) {
        failures[i] = fetched.failure;
      } else if (fetched.value->size() != 50 || fetched.value->front().song_id != (to_left ? "left-0" : "right-0")) {
        failures[i] = "wrong catalog";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFetches; ++i) EXPECT_EQ(failures[i], "") << "fetch " << i;
  EXPECT_EQ(left.asked_is_allowed().size(), 1u);
  EXPECT_EQ(right.asked_is_allowed().size(), 1u);
}

// A peer argument must be a device id, checked before any network activity;
// connection_kind treats a bad one as none.
TEST_F(SyncNodeTest, PeerArgumentMustBeADeviceId) {
  auto [answerer, asker] = answerer_and_asker(provider());
  std::string upper = answerer->id();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_NE(upper, answerer->id());
  for (const std::string& peer : {upper, std::string(), std::string("xyz"), answerer->id().substr(1)}) {
    EXPECT_EQ(asker->fetch_catalog(peer).failure, "Failed: not a device id") << peer;
    EXPECT_EQ(asker->fetch_details(peer, "a").failure, "Failed: not a device id") << peer;
    EXPECT_EQ(asker->fetch_sources(peer).failure, "Failed: not a device id") << peer;
    EXPECT_EQ(asker->connection_kind(peer), "none") << peer;
  }
  EXPECT_EQ(asker->connection_kind(answerer->id()), "none");
}

TEST_F(SyncNodeTest, AddPeerAddressRejectsWhatIsNotAPeerAddress) {
  auto n = node(provider());
  for (const std::string& json : {std::string("{"), std::string(R"({"id":"00","addrs":[]})"), std::string("[]")}) {
    EXPECT_EQ(n->add_peer_address(json).rfind("Failed: ", 0), 0u) << json;
  }
  EXPECT_EQ(n->add_peer_address(n->address()), "");
}

// Shutting down completes without error every time; afterwards the node
// reaches nobody.
TEST_F(SyncNodeTest, ShutdownTwiceThenRequestsFail) {
  auto [answerer, asker] = answerer_and_asker(provider());
  EXPECT_EQ(asker->shutdown(), TAVORIN_STATUS_OK);
  EXPECT_EQ(asker->shutdown(), TAVORIN_STATUS_OK);
  EXPECT_FALSE(asker->fetch_catalog(answerer->id()).ok());
}

// No relays yet: never online, and 0 seconds answers at once.
TEST_F(SyncNodeTest, NotOnlineWithoutARelay) {
  auto n = node(provider());
  EXPECT_FALSE(n->wait_until_online(0));
  EXPECT_FALSE(n->wait_until_online(1));
}

// While the node dials a device that has gone quiet (the test build's
// connection limit: 4 s), requests to a device it is connected to, and to
// one it still has to connect to, go ahead without waiting for that dial.
TEST_F(SyncNodeTest, AQuietDeviceHoldsUpNoRequestToAnotherDevice) {
  const auto& testing = async_host::test_build();
  use_library(testing);
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_connect_limit_ms")(4000);
  auto& live = provider();
  live.add_entry(song("a"));
  auto [answerer, asker] = answerer_and_asker(live);
  auto other = node(live);
  asker->introduce(*other);
  std::string quiet_id = node(provider())->id();
  SilentPort silent;
  EXPECT_EQ(asker->add_peer_address(silent.address_of(quiet_id)), "");
  ASSERT_TRUE(asker->fetch_catalog(answerer->id()).ok());

  std::atomic<bool> quiet_done = false;
  std::string quiet_failure;
  std::thread quiet([&] {
    quiet_failure = asker->fetch_catalog(quiet_id).failure;
    quiet_done = true;
  });
  std::this_thread::sleep_for(200ms);  // the dial has begun
  auto cached = asker->fetch_catalog(answerer->id());
  auto fresh = asker->fetch_catalog(other->id());
  EXPECT_FALSE(quiet_done) << "the requests waited for the dial";
  EXPECT_TRUE(cached.ok()) << cached.failure;
  EXPECT_TRUE(fresh.ok()) << fresh.failure;
  quiet.join();
  EXPECT_EQ(quiet_failure, "Unreachable");
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_connect_limit_ms")(0);
}

// A device that takes the request and sends nothing back (here its app
// takes 3 s to admit the asker) is given up on after the inactivity limit,
// the test build's 500 ms, with a text that says so.
TEST_F(SyncNodeTest, AnAnswerThatNeverComesFailsAfterTheInactivityLimit) {
  const auto& testing = async_host::test_build();
  use_library(testing);
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_inactivity_limit_ms")(500);
  auto& slow = provider();
  slow.add_entry(song("a"));
  slow.admit(Provider::Admit::Allow, 3000ms);
  auto [answerer, asker] = answerer_and_asker(slow);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(asker->fetch_catalog(answerer->id()).failure, "Failed: nothing arrived from that device for 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_inactivity_limit_ms")(0);
}

// With the test build's short connection limit: a peer that does not answer
// at its address, and a bare id nobody can look up, are both Unreachable.
TEST_F(SyncNodeTest, PeerThatDoesNotAnswerIsUnreachable) {
  const auto& testing = async_host::test_build();
  use_library(testing);
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_connect_limit_ms")(700);
  auto asker = node(provider());
  std::string gone_id;
  std::string gone_address;
  {
    auto gone = node(provider());
    gone_id = gone->id();
    gone_address = gone->address();
    ASSERT_EQ(gone->shutdown(), TAVORIN_STATUS_OK);
  }
  auto bare = node(provider());
  std::string bare_id = bare->id();

  EXPECT_EQ(asker->add_peer_address(gone_address), "");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(asker->fetch_catalog(gone_id).failure, "Unreachable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(asker->fetch_catalog(bare_id).failure, "Unreachable");
  testing.fn<void(uint32_t)>("tavorin_sync_test_set_connect_limit_ms")(0);
}

}  // namespace
