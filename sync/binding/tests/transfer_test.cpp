// Song downloads through the exports: real nodes of the test build talking
// QUIC over loopback, and peers built on the endpoint layer that lie. Each
// case reads like a short script: a sender with a song, a receiver that
// fetches it into a temporary folder, and what the side files look like.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "transfer_host.h"

namespace {

using namespace transfer_host;

constexpr size_t kChunk = 262'144;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_tables();
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tavorin-transfer-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    dest_ = dir_ / "fetched.flac";
    sender_ = std::make_unique<Node>(sender_key_, sending_);
    receiver_ = std::make_unique<Node>(random_key(), receiving_);
    receiver_->add_peer_address(sender_->address());
  }
  void TearDown() override {
    receiver_.reset();
    sender_.reset();
    fs::remove_all(dir_);
    fs::remove_all(sending_.dir());
  }

  // The sending node goes off the network and comes back on a new port.
  void restart_sender() {
    sender_->shutdown();
    sender_ = std::make_unique<Node>(sender_key_, sending_);
    receiver_->add_peer_address(sender_->address());
  }
  // Starts fetching `song` and holds the transfer once `bytes` are in.
  uint64_t fetch_until_held(const std::string& song, Progress& progress, uint64_t bytes) {
    progress.hold_at(bytes);
    uint64_t future = receiver_->start_fetch(false, sender_->id(), song, dest_, progress);
    lib().fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_void")(
        future, &testkit::Continuations::callback, first_poll_.data());
    EXPECT_TRUE(progress.wait_until_held());
    return future;
  }

  fs::path partial() const { return dest_.string() + ".partial"; }
  fs::path hash_file() const { return dest_.string() + ".partial.hash"; }

  Provider& sending_ = Provider::make();
  Provider& receiving_ = Provider::make();
  const std::string sender_key_ = random_key();
  std::unique_ptr<Node> sender_, receiver_;
  fs::path dir_, dest_;
  // Outlives the futures whose first poll it answers.
  testkit::Continuations first_poll_;
};

// A first fetch starts at 0, reports after every chunk, ends at the total
// and leaves only the verified destination.
TEST_F(TransferTest, FirstFetchLeavesOnlyTheVerifiedDestination) {
  const std::string song = random_bytes(5 * kChunk + 321, 1);
  sending_.add_song("s1", song);
  Progress& progress = Progress::make();

  ASSERT_EQ(receiver_->fetch(sender_->id(), "s1", dest_, progress), "");
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(hash_file()));
  auto reports = progress.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (Progress::Report{0, song.size()}));
  EXPECT_EQ(reports.back(), (Progress::Report{song.size(), song.size()}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i].received - reports[i - 1].received, kChunk);
  EXPECT_TRUE(progress.wait_until_freed());
}

// A transfer cut off by the sender going off the network keeps its side
// files; what happens to them before the next try decides where it starts.
TEST_F(TransferTest, AnInterruptedTransferResumesOrStartsOver) {
  enum class Between { Nothing, SenderFileChanged, HashFileLost };
  struct Case {
    const char* name;
    Between between;
    bool resumes;
    bool future_freed = false;  // the host let go of the call first
  };
  const Case cases[] = {
      {"resumed", Between::Nothing, true},
      {"resumed after the future was freed", Between::Nothing, true, true},
      {"sender's file changed", Between::SenderFileChanged, false},
      {"partial without hash file", Between::HashFileLost, false},
  };
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    // Far more than the stream can hold in flight, so the cut always comes first.
    const std::string song = random_bytes(192 * kChunk, ++seed);
    sending_.add_song("s2", song);
    Progress& cut = Progress::make();
    uint64_t future = fetch_until_held("s2", cut, 4 * kChunk);
    if (c.future_freed) lib().fn<void(uint64_t)>("ffi_tavorin_sync_future_free_void")(future);
    sender_->shutdown();
    cut.release();
    if (c.future_freed) {
      ASSERT_TRUE(cut.wait_until_freed());  // the download has run to its end
    } else {
      EXPECT_NE(take_future_void(future), "");
    }
    const uint64_t held = cut.reports().back().received;
    EXPECT_EQ(fs::file_size(partial()), held);
    EXPECT_TRUE(fs::exists(hash_file()));
    EXPECT_FALSE(fs::exists(dest_));

    std::string expected = song;
    if (c.between == Between::SenderFileChanged) {
      expected = random_bytes(song.size() + 5, ++seed);
      sending_.add_song("s2", expected);
    }
    if (c.between == Between::HashFileLost) fs::remove(hash_file());
    restart_sender();

    Progress& again = Progress::make();
    ASSERT_EQ(receiver_->fetch(sender_->id(), "s2", dest_, again), "");
    EXPECT_EQ(again.reports().front(), (Progress::Report{c.resumes ? held : 0, expected.size()}));
    EXPECT_EQ(read_file(dest_), expected);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(hash_file()));
  }
}

// Freeing the future stops only the waiting: the download runs to its end,
// verifies and renames, and then lets go of the progress object.
TEST_F(TransferTest, AFreedFutureStillFinishesTheDownload) {
  const std::string song = random_bytes(12 * kChunk, 20);
  sending_.add_song("s3", song);
  Progress& progress = Progress::make();
  uint64_t future = fetch_until_held("s3", progress, 2 * kChunk);
  lib().fn<void(uint64_t)>("ffi_tavorin_sync_future_free_void")(future);
  progress.release();

  ASSERT_TRUE(progress.wait_until_freed());
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(hash_file()));
}

// Lying senders never produce the destination. One that ends the stream
// early costs nothing that was received; one that flips a byte or sends more
// than it announced costs both side files (the partial file never grows past
// the announced size); a header that does not fit the request, or a frame
// that is not UTF-8, touches nothing. After each, a true sender's copy
// starts over from 0.
TEST_F(TransferTest, LyingSendersNeverProduceTheDestination) {
  const std::string song = random_bytes(6 * kChunk + 99, 30);
  sending_.add_song("s4", song);
  const fs::path copy = sending_.dir() / "s4";
  struct Case {
    Lie lie;
    std::string error;
    std::optional<uintmax_t> partial;  // its size afterwards, none: gone
    bool hash_file;
  };
  const Case cases[] = {
      {Lie::EndsEarly, "Failed: the song stopped arriving partway", song.size() / 2, true},
      {Lie::FlipsAByte, "Failed: the song arrived damaged", std::nullopt, false},
      {Lie::SendsMore, "Failed: that device sent more of the song than it announced", std::nullopt, false},
      {Lie::StartsElsewhere, "Failed: a song header that starts where it wasn't asked to", std::nullopt, false},
      {Lie::HashIsText, "Failed: a song header whose hash isn't a BLAKE3 hash", std::nullopt, false},
      // The peer's 0xFF is named by its place, never quoted into the text.
      {Lie::NotUtf8, "Failed: parse error at byte 23: invalid UTF-8 in a string", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.lie));
    std::string liar = start_lying_peer(c.lie, copy);
    receiver_->add_peer_address(liar);
    Progress& lied_to = Progress::make();
    EXPECT_EQ(receiver_->fetch(id_of(liar), "s4", dest_, lied_to), c.error);
    EXPECT_EQ(fs::exists(partial()) ? std::optional(fs::file_size(partial())) : std::nullopt, c.partial);
    EXPECT_EQ(fs::exists(hash_file()), c.hash_file);
    EXPECT_FALSE(fs::exists(dest_));
    for (const auto& report : lied_to.reports()) EXPECT_LE(report.received, song.size());

    fs::remove(partial());
    fs::remove(hash_file());
  }

  Progress& retry = Progress::make();
  ASSERT_EQ(receiver_->fetch(sender_->id(), "s4", dest_, retry), "");
  EXPECT_EQ(retry.reports().front(), (Progress::Report{0, song.size()}));
  EXPECT_EQ(read_file(dest_), song);
}

// Two fetches to one destination at once: the second fails at once, the
// first goes on undisturbed and verifies.
TEST_F(TransferTest, ASecondFetchToTheSameDestinationFailsAtOnce) {
  const std::string song = random_bytes(12 * kChunk, 25);
  sending_.add_song("s10", song);
  Progress& first = Progress::make();
  uint64_t future = fetch_until_held("s10", first, 2 * kChunk);

  for (bool shared : {false, true}) {
    Progress& second = Progress::make();
    EXPECT_EQ(receiver_->fetch(sender_->id(), "s10", dest_, second, shared),
              "Failed: another download of that destination is running");
    EXPECT_TRUE(second.reports().empty());
  }
  first.release();
  EXPECT_EQ(take_future_void(future), "");
  EXPECT_EQ(read_file(dest_), song);
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(hash_file()));
}

TEST_F(TransferTest, ReplacesAnExistingDestinationAndFetchesAnEmptySong) {
  sending_.add_song("big", random_bytes(3 * kChunk, 40));
  sending_.add_song("empty", "");
  write_file(dest_, "an older copy");
  Progress& big = Progress::make();
  ASSERT_EQ(receiver_->fetch(sender_->id(), "big", dest_, big), "");
  EXPECT_EQ(read_file(dest_), read_file(sending_.dir() / "big"));

  Progress& empty = Progress::make();
  ASSERT_EQ(receiver_->fetch(sender_->id(), "empty", dest_, empty), "");
  EXPECT_EQ(read_file(dest_), "");
  EXPECT_EQ(empty.reports(), (std::vector<Progress::Report>{{0, 0}}));
}

// A sender that takes the request and never answers, and one whose app
// takes 3 s to find the file, are given up on after the inactivity limit
// (the test build's 500 ms); the side files stay as they were.
TEST_F(TransferTest, ASenderThatGoesQuietIsGivenUpOn) {
  lib().fn<void(uint32_t)>("tavorin_sync_test_set_inactivity_limit_ms")(500);
  Provider& stalling = Provider::make();
  stalling.add_song("s9", random_bytes(kChunk, 80));
  stalling.stall_song_file(std::chrono::milliseconds(3000));
  Node stalled(random_key(), stalling);
  Node receiver(random_key(), receiving_);
  receiver.add_peer_address(stalled.address());
  std::string quiet = start_lying_peer(Lie::NeverAnswers, stalling.dir() / "s9");
  receiver.add_peer_address(quiet);
  write_file(partial(), "held");

  for (const std::string& peer : {id_of(quiet), stalled.id()}) {
    Progress& progress = Progress::make();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.fetch(peer, "s9", dest_, progress), "Failed: nothing arrived from that device for 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_TRUE(progress.reports().empty());
    EXPECT_EQ(read_file(partial()), "held");
    EXPECT_FALSE(fs::exists(hash_file()));
  }
  lib().fn<void(uint32_t)>("tavorin_sync_test_set_inactivity_limit_ms")(0);
}

// Shutdown waits for the answers it cuts off. A song request whose host
// takes 500 ms to find the file ends, and is logged, before shutdown
// completes; one whose host takes longer than shutdown waits (4 s against
// 2 s) is cut off from the host. Either way the host hears nothing more from
// the node once shutdown has completed.
TEST_F(TransferTest, AfterShutdownTheHostHearsNothingMore) {
  for (int delay_ms : {500, 4000}) {
    SCOPED_TRACE(delay_ms);
    Provider& slow = Provider::make();
    slow.add_song("s11", random_bytes(4 * kChunk, 90));
    slow.stall_song_file(std::chrono::milliseconds(delay_ms));
    auto sending = std::make_unique<Node>(random_key(), slow);
    receiver_->add_peer_address(sending->address());
    Progress& progress = Progress::make();
    uint64_t future = receiver_->start_fetch(false, sending->id(), "s11", dest_, progress);
    lib().fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_void")(
        future, &testkit::Continuations::callback, first_poll_.data());
    for (int i = 0; i < 1000 && slow.song_file_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slow.song_file_calls(), 1);

    sending->shutdown();
    slow.expect_no_more_calls();
    const auto logged = slow.logs().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms + 500));
    EXPECT_EQ(slow.late_calls(), 0);
    EXPECT_EQ(slow.logs().size(), logged);
    if (delay_ms < 2000) {
      EXPECT_EQ(logged, 1u) << "the cut-off answer was not logged in time";
    }
    EXPECT_NE(take_future_void(future), "");
  }
}

// A device the sender's account does not know gets NotAllowed for a song,
// every time, and its side files stay as they were.
TEST_F(TransferTest, ARefusedDeviceIsNotAllowedAndKeepsItsSideFiles) {
  sending_.add_song("s8", random_bytes(3 * kChunk, 70));
  sending_.refuse_every_device();
  write_file(partial(), "held");
  write_file(hash_file(), std::string(64, 'a'));
  for (int i = 0; i < 5; ++i) {
    Progress& progress = Progress::make();
    EXPECT_EQ(receiver_->fetch(sender_->id(), "s8", dest_, progress), "NotAllowed") << "try " << i;
    EXPECT_TRUE(progress.reports().empty());
  }
  EXPECT_EQ(read_file(partial()), "held");
  EXPECT_EQ(read_file(hash_file()), std::string(64, 'a'));
  EXPECT_FALSE(fs::exists(dest_));
}

// A friend's device gets only what the host shares with that very device.
TEST_F(TransferTest, ASharedSongGoesOnlyToTheDeviceItIsSharedWith) {
  const std::string song = random_bytes(kChunk + 5, 50);
  sending_.add_song("s5", song);

  Progress& refused = Progress::make();
  EXPECT_EQ(receiver_->fetch(sender_->id(), "s5", dest_, refused, true), "NotFound");
  ASSERT_TRUE(sending_.wait_for_logs(1));
  EXPECT_EQ(sending_.logs().back(), "a friend's device asked for a song that isn't shared with it");
  EXPECT_FALSE(fs::exists(partial()));

  sending_.share(receiver_->id(), "s5");
  Progress& given = Progress::make();
  ASSERT_EQ(receiver_->fetch(sender_->id(), "s5", dest_, given, true), "");
  EXPECT_EQ(read_file(dest_), song);
}

TEST_F(TransferTest, ADeviceWithoutTheShareProtocolIsTooOld) {
  sending_.add_song("s6", "x");
  std::string old_app = start_lying_peer(Lie::NoSharing, sending_.dir() / "s6");
  receiver_->add_peer_address(old_app);
  Progress& progress = Progress::make();
  EXPECT_EQ(receiver_->fetch(id_of(old_app), "s6", dest_, progress, true), "OldVersion");
  EXPECT_FALSE(fs::exists(hash_file()));
}

// More than a song on the share protocol: that stream is reset with 403 and
// logged, and the connection goes on serving songs.
TEST_F(TransferTest, TheShareProtocolAnswersNothingButSongs) {
  const std::string song = random_bytes(1000, 60);
  sending_.add_song("s7", song);
  sending_.share("*", "s7");
  std::string report = share_details_then_song(sender_->address(), "s7");
  EXPECT_EQ(report, "details: reset 403; song: 1000 1000");
  ASSERT_TRUE(sending_.wait_for_logs(1));
  EXPECT_EQ(sending_.logs(), std::vector<std::string>{"answering a friend's device: asked for more than a song"});
  EXPECT_EQ(sending_.logs().front(), "answering a friend's device: asked for more than a song");
}

}  // namespace
