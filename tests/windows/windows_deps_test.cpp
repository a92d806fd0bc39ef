// The Windows build's dependencies, linked statically and run under Wine:
// each does the first thing the sync library asks of it.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <ares.h>
#include <blake3.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using testing::StartsWith;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::array<unsigned char, 32> from_hex32(std::string_view text) {
  std::array<unsigned char, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}

// RFC 8032, section 7.1, test 1: the key pair and the signature of the empty message.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// The identity handshake: TLS 1.3 only, Ed25519 only, raw public keys on both sides.
constexpr const char* kQuicPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// GnuTLS runs and takes raw public keys with the priorities the endpoint layer uses,
// and ngtcp2's crypto helper attaches to its session; a wrong priority is refused.
TEST(WindowsDeps, GnuTlsTakesTheRawKeyTls13Priorities) {
  ASSERT_NE(gnutls_check_version(GNUTLS_VERSION), nullptr);
  EXPECT_STREQ(gnutls_check_version(nullptr), GNUTLS_VERSION);

  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK), GNUTLS_E_SUCCESS);
  const char* error_at = nullptr;
  EXPECT_EQ(gnutls_priority_set_direct(session, kQuicPriorities, &error_at), GNUTLS_E_SUCCESS)
      << "rejected at " << (error_at ? error_at : "?");
  EXPECT_EQ(gnutls_priority_set_direct(session, "NORMAL:+NO-SUCH-THING", &error_at),
            GNUTLS_E_INVALID_REQUEST);
  EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(session), 0);
  gnutls_deinit(session);
}

// GnuTLS signs with the Ed25519 key of a seed exactly as libsodium does (the
// signatures are deterministic), and what it hands out is released with gnutls_free.
TEST(WindowsDeps, GnuTlsSignsWithTheEd25519KeyOfASeed) {
  auto seed = from_hex32(kSeed);
  auto public_key = from_hex32(kPublicKey);
  gnutls_x509_privkey_t x509_key = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&x509_key), GNUTLS_E_SUCCESS);
  const gnutls_datum_t x{public_key.data(), static_cast<unsigned>(public_key.size())};
  const gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  ASSERT_EQ(gnutls_x509_privkey_import_ecc_raw(x509_key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
            GNUTLS_E_SUCCESS);
  gnutls_privkey_t key = nullptr;
  ASSERT_EQ(gnutls_privkey_init(&key), GNUTLS_E_SUCCESS);
  ASSERT_EQ(gnutls_privkey_import_x509(key, x509_key, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), GNUTLS_E_SUCCESS);

  const gnutls_datum_t empty{nullptr, 0};
  gnutls_datum_t signature{};
  ASSERT_EQ(gnutls_privkey_sign_data2(key, GNUTLS_SIGN_EDDSA_ED25519, 0, &empty, &signature),
            GNUTLS_E_SUCCESS);
  EXPECT_EQ(hex(signature.data, signature.size), kEmptySignature);
  gnutls_free(signature.data);
  gnutls_privkey_deinit(key);
}

TEST(WindowsDeps, Ngtcp2ReportsTheVersionItWasBuiltAs) {
  const ngtcp2_info* info = ngtcp2_version(0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->version_str, NGTCP2_VERSION);
  EXPECT_THAT(info->version_str, StartsWith("0.12."));
  EXPECT_EQ(ngtcp2_version(0x7fffff), nullptr);
}

TEST(WindowsDeps, SodiumDerivesEd25519KeysFromASeed) {
  ASSERT_GE(sodium_init(), 0);
  auto seed = from_hex32(kSeed);
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_seed_keypair(public_key, secret_key, seed.data()), 0);
  EXPECT_EQ(hex(public_key, sizeof public_key), kPublicKey);

  unsigned char signature[crypto_sign_BYTES];
  ASSERT_EQ(crypto_sign_detached(signature, nullptr, nullptr, 0, secret_key), 0);
  EXPECT_EQ(hex(signature, sizeof signature), kEmptySignature);
  signature[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(signature, nullptr, 0, public_key), 0);

  // The system's random source answers (two draws of 32 bytes never agree).
  std::array<unsigned char, 32> first{}, second{};
  randombytes_buf(first.data(), first.size());
  randombytes_buf(second.data(), second.size());
  EXPECT_NE(first, second);
}

TEST(WindowsDeps, CAresStartsAChannel) {
  ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
  EXPECT_STREQ(ares_version(nullptr), ARES_VERSION_STR);
  ares_channel channel = nullptr;
  ASSERT_EQ(ares_init(&channel), ARES_SUCCESS);
  ares_destroy(channel);
  ares_library_cleanup();
}

// The published test vectors, through the SIMD paths the CPU offers.
TEST(WindowsDeps, Blake3HashesThePublishedVectors) {
  struct Case {
    std::string_view input;
    std::string_view hash;
  };
  for (const Case& c : {
           Case{"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
           Case{"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
       }) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, c.input.data(), c.input.size());
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    EXPECT_EQ(hex(out, sizeof out), c.hash) << "input \"" << c.input << "\"";
  }
}

TEST(WindowsDeps, JsonKeepsTheOrderOfKeys) {
  auto value = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null,"x"]})");
  EXPECT_EQ(value.dump(), R"({"z":1,"a":[true,null,"x"]})");
}

// One dual-stack IPv6 socket answers an IPv4 and an IPv6 client on loopback,
// through Asio's coroutines over Winsock.
TEST(WindowsDeps, DualStackUdpEchoThroughAsioCoroutines) {
  using asio::ip::udp;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  udp::socket server(io, udp::v6());
  server.set_option(asio::ip::v6_only(false));
  server.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
  const auto port = server.local_endpoint().port();

  struct Case {
    const char* client_address;
    bool sender_is_v4_mapped;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", false}}) {
    SCOPED_TRACE(c.client_address);
    const auto target = udp::endpoint(asio::ip::make_address(c.client_address), port);
    udp::endpoint seen_sender;
    std::string reply;

    auto echo_once = [&]() -> asio::awaitable<void> {
      std::array<char, 64> buffer{};
      const auto size = co_await server.async_receive_from(asio::buffer(buffer), seen_sender, asio::use_awaitable);
      co_await server.async_send_to(asio::buffer(buffer.data(), size), seen_sender, asio::use_awaitable);
    };
    auto ask = [&]() -> asio::awaitable<void> {
      udp::socket client(io, target.protocol());
      co_await client.async_send_to(asio::buffer(std::string_view("ping")), target, asio::use_awaitable);
      std::array<char, 64> buffer{};
      udp::endpoint from;
      const auto size = co_await client.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      reply.assign(buffer.data(), size);
    };
    // Wine is slow; the limit only keeps a lost datagram from hanging the test.
    auto limit = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, std::chrono::seconds(30));
      co_await timer.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, (echo_once() && ask()) || limit(), asio::detached);
    io.restart();
    io.run();

    EXPECT_EQ(reply, "ping");
    ASSERT_TRUE(seen_sender.address().is_v6());
    EXPECT_EQ(seen_sender.address().to_v6().is_v4_mapped(), c.sender_is_v4_mapped);
  }
}

}  // namespace
