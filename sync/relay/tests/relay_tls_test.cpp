// The relay over TLS: a client that trusts the relay's certificate comes
// online and relays datagrams; one that does not trust it never does.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "net/relay/relay_client.h"
#include "testkit/net_loop.h"
#include "relay/relay_server.h"
#include "testkit/eventually.h"

namespace tavorin::relay {
namespace {

using namespace std::chrono_literals;
namespace nt = testkit;

// A self-signed certificate for "localhost" and its key, as PEM files.
struct TestCertificate {
  // The process id keeps test processes running at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tavorin-relay-tls-" + std::to_string(::getpid()));
  // Both paths are built from `dir`, so `dir` has to stay declared first: members initialise in
  // declaration order.
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();

  TestCertificate() {
    std::filesystem::create_directories(dir);
    gnutls_x509_privkey_t k;
    gnutls_x509_crt_t c;
    gnutls_x509_privkey_init(&k);
    // GnuTLS takes the curve through the bits argument, which is what GNUTLS_CURVE_TO_BITS
    // encodes.
    gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&c);
    gnutls_x509_crt_set_version(c, 3);
    const unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(c, serial, sizeof serial);
    const time_t now = time(nullptr);
    // Valid from an hour ago to an hour ahead, so the handshake falls well inside the window.
    gnutls_x509_crt_set_activation_time(c, now - 3600);
    gnutls_x509_crt_set_expiration_time(c, now + 3600);
    gnutls_x509_crt_set_dn(c, "CN=localhost", nullptr);
    // The 9 is the length of "localhost" without its terminator. This name has to match the host
    // in tls_url().
    gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET);
    // Marked as a CA with no path length limit (-1), since clients are given this same certificate
    // as their trust anchor.
    gnutls_x509_crt_set_basic_constraints(c, 1, -1);
    gnutls_x509_crt_set_key(c, k);
    // Passing `c` as its own issuer makes it self-signed. The signature covers the fields set
    // above, so it has to come after them.
    gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0);
    write(cert, [&](gnutls_datum_t* out) { return gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, out); });
    write(key, [&](gnutls_datum_t* out) { return gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, out); });
    gnutls_x509_crt_deinit(c);
    gnutls_x509_privkey_deinit(k);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }

  // `exporter` fills a datum that GnuTLS allocates, and write() frees it once the bytes are on
  // disk. ASSERT_EQ returns from the function it is in, so it needs one returning void and could
  // not stand in the constructor.
  template <class Export>
  static void write(const std::string& path, Export exporter) {
    gnutls_datum_t out{};
    ASSERT_EQ(exporter(&out), 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
  }
};

using testkit::eventually;

// A relay on loopback serving TLS with `certificate`.
RelayServerConfig tls_relay_config(const TestCertificate& certificate) {
  RelayServerConfig config;
  // Port 0 lets the system pick a free port; tls_url() reads the real one back from the started
  // server.
  config.listen = {{asio::ip::address_v4::loopback(), 0}};
  config.cert_file = certificate.cert;
  config.key_file = certificate.key;
  return config;
}

std::string tls_url(const RelayServer& server) {
  return "tls://localhost:" + std::to_string(server.tcp_endpoints().front().port());
}

TEST(RelayTls, TrustedRelayCarriesDatagramsUntrustedOneIsNotUsed) {
  TestCertificate certificate;
  // The loops are declared before the server and clients that run on them, so they are destroyed
  // after them.
  nt::Loop relay_loop(1), loop;
  auto server = RelayServer::start(relay_loop.executor(), tls_relay_config(certificate));
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = tls_url(**server);

  // Incremented in b's handler and polled from the test thread, hence atomic.
  std::atomic<int> received = 0;
  const auto key_a = nt::random_secret(), key_b = nt::random_secret();
  auto a = net::RelayClient::start(loop.executor(), key_a, {url}, {}, certificate.cert);
  auto b = net::RelayClient::start(
      loop.executor(), key_b, {url},
      {[&](const net::relay::PeerKey& from, std::span<const uint8_t> d) {
         // Counts only a datagram that names a as its sender and has the full three bytes.
         if (from == net::EndpointId::of_secret(key_a).bytes() && d.size() == 3) ++received;
       },
       nullptr, nullptr, nullptr},
      certificate.cert);
  // The datagram below is sent just once, so both clients have to be home first.
  ASSERT_TRUE(eventually([&] { return a->home() && b->home(); }));
  const std::vector<uint8_t> datagram{1, 2, 3};
  a->send(net::EndpointId::of_secret(key_b), datagram);
  EXPECT_TRUE(eventually([&] { return received == 1; }));

  // The system's trust store does not know this certificate.
  auto stranger = net::RelayClient::start(loop.executor(), nt::random_secret(), {url}, {});
  // Staying offline cannot be polled for, so the stranger gets a fixed time to try. The refused
  // count then shows that an attempt did reach the relay.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(stranger->home());
  EXPECT_GE((*server)->stats().refused, 1u);
  for (auto* c : {&a, &b, &stranger}) (*c)->close();
}

// Bursts of datagrams (a GSO batch each, as the endpoint hands them over)
// arrive whole and in order across TLS records and reads, both ways.
TEST(RelayTls, BurstsOfDatagramsArriveWholeAndInOrder) {
  TestCertificate certificate;
  nt::Loop relay_loop(1), loop;
  RelayServerConfig config = tls_relay_config(certificate);
  config.client_queue_bytes = 64 << 20;  // nothing dropped for this test
  auto server = RelayServer::start(relay_loop.executor(), config);
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = tls_url(**server);

  // One burst is 1400 * 40 = 56,000 bytes, and 200 of them make 11,200,000 bytes each way.
  constexpr size_t kSegment = 1400, kPerBurst = 40, kBursts = 200;
  // `mutex` guards `got`, which the client's handler appends to while the test thread checks its
  // size.
  struct Side {
    std::mutex mutex;
    std::vector<uint8_t> got;
  };
  // The handler keeps a reference to `side`, so each Side has to outlive its client; at_a and at_b
  // are therefore declared before a and b.
  auto receiver = [](Side& side) {
    net::RelayClientHandlers handlers;
    handlers.on_datagram = [&side](const net::relay::PeerKey&, std::span<const uint8_t> d) {
      std::lock_guard lock(side.mutex);
      side.got.insert(side.got.end(), d.begin(), d.end());
    };
    return handlers;
  };
  Side at_a, at_b;
  const auto key_a = nt::random_secret(), key_b = nt::random_secret();
  auto a = net::RelayClient::start(loop.executor(), key_a, {url}, receiver(at_a), certificate.cert);
  auto b = net::RelayClient::start(loop.executor(), key_b, {url}, receiver(at_b), certificate.cert);
  ASSERT_TRUE(eventually([&] { return a->home() && b->home() && (*server)->stats().clients == 2; }));
  const auto data = nt::pattern(kSegment * kPerBurst * kBursts, 7);
  auto arrived = [](Side& side, size_t n) {
    std::lock_guard lock(side.mutex);
    return side.got.size() >= n;
  };
  // Groups of bursts that fit the queues' bounds (4 MiB, 64 MiB), each
  // waited for.
  for (size_t burst = 0; burst < kBursts; ++burst) {
    // A view into `data`: burst 1 covers bytes 56,000 to 111,999. Both clients send the same run,
    // so each side should end up with a copy of `data`.
    const auto run = std::span(data).subspan(burst * kSegment * kPerBurst, kSegment * kPerBurst);
    a->send_run(net::EndpointId::of_secret(key_b), run, kSegment);
    b->send_run(net::EndpointId::of_secret(key_a), run, kSegment);
    const size_t sent = (burst + 1) * run.size();
    // Waits after bursts 19, 39 and so on. Twenty bursts are 1,120,000 bytes, which stays below
    // the 4 MiB bound. The second condition covers a final group shorter than twenty.
    if (burst % 20 == 19 || burst + 1 == kBursts) {
      ASSERT_TRUE(eventually([&] { return arrived(at_a, sent) && arrived(at_b, sent); })) << "burst " << burst;
    }
  }
  // arrived() only checks for at least `sent` bytes; comparing the contents also catches
  // reordered, altered or surplus data.
  EXPECT_EQ(at_a.got, data);
  EXPECT_EQ(at_b.got, data);
  a->close();
  b->close();
}

TEST(RelayTls, MissingCertificateStopsTheRelay) {
  nt::Loop relay_loop(1);
  RelayServerConfig config;
  // A usable listen address leaves the certificate paths as the reason for the failure.
  config.listen = {{asio::ip::address_v4::loopback(), 0}};
  config.cert_file = "/nonexistent/cert.pem";
  config.key_file = "/nonexistent/key.pem";
  auto server = RelayServer::start(relay_loop.executor(), config);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().message().starts_with("cannot load the certificate and key")) << server.error().message();
}

}  // namespace
}  // namespace tavorin::relay
