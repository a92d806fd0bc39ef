#include "net/relay/relay_tls.h"

#include <gnutls/gnutls.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavorin::net::relay {

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

namespace {

// The ciphers of the default priorities, in another order.
constexpr const char* kCiphers =
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:+AES-256-CCM:+AES-128-CBC:+AES-256-CBC";

Error tls_error(const char* what, int code) { return Error(std::string(what) + ": " + gnutls_strerror(code)); }

// A GnuTLS session whose records travel through buffers that the coroutines
// below move to and from the socket. One reader and one writer at a time;
// only the writer writes to the socket after the handshake.
class TlsChannel final : public RelayChannel {
 public:
  TlsChannel(asio::ip::tcp::socket socket, std::shared_ptr<TlsCredentials> credentials)
      : socket_(std::move(socket)), credentials_(std::move(credentials)) {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto remote = socket_.remote_endpoint(ignored);
    peer_ = ignored ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  ~TlsChannel() override {
    if (session_) gnutls_deinit(session_);
  }

  Result<void> init(bool server, const std::string& host) {
    // No tickets: nothing is resumed, so nothing arrives after the handshake.
    int rc = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    if (rc < 0) return tls_error("TLS session", rc);
    // The defaults (the system's), AES-128-GCM first: every relayed byte is decrypted
    // and encrypted again by the relay, and AES-128 costs less than the
    // default AES-256 (the QUIC endpoints agree on AES-128-GCM too).
    if ((rc = gnutls_set_default_priority_append(session_, kCiphers, nullptr, 0)) < 0)
      return tls_error("TLS priorities", rc);
    if ((rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->cred)) < 0)
      return tls_error("TLS credentials", rc);
    if (!server) {
      asio::error_code ec;
      asio::ip::make_address(host, ec);
      if (ec) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
      gnutls_session_set_verify_cert(session_, host.c_str(), 0);
    }
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsChannel::push);
    gnutls_transport_set_pull_function(session_, &TlsChannel::pull);
    return {};
  }

  asio::awaitable<Result<void>> handshake() {
    while (true) {
      const int rc = gnutls_handshake(session_);
      if (auto ec = co_await flush()) co_return Error(ec.message());
      if (rc == GNUTLS_E_SUCCESS) co_return Result<void>();
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
        if (auto ec = co_await fill()) co_return Error("TLS handshake: " + ec.message());
        continue;
      }
      if (gnutls_error_is_fatal(rc)) co_return tls_error("TLS handshake", rc);
    }
  }

  asio::awaitable<std::error_code> read_exact(std::span<uint8_t> into) override {
    while (!into.empty()) {
      const ssize_t n = gnutls_record_recv(session_, into.data(), into.size());
      if (n > 0) {
        into = into.subspan(static_cast<size_t>(n));
      } else if (n == 0) {
        co_return asio::error::eof;
      } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        if (auto ec = co_await fill()) co_return ec;
      } else {
        co_return std::make_error_code(std::errc::protocol_error);
      }
    }
    co_return std::error_code();
  }

  // Every record already come in, decrypted into `into`: several per
  // system call when the sender is busy (fill reads what the kernel has).
  asio::awaitable<std::error_code> read_some(std::span<uint8_t> into, size_t& got) override {
    got = 0;
    while (true) {
      while (got < into.size()) {
        const ssize_t n = gnutls_record_recv(session_, into.data() + got, into.size() - got);
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n == 0) {
          if (got > 0) co_return std::error_code();
          co_return asio::error::eof;
        } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
          break;
        } else {
          co_return std::make_error_code(std::errc::protocol_error);
        }
      }
      if (got > 0) co_return std::error_code();
      if (auto ec = co_await fill()) co_return ec;
    }
  }

  // The pieces go into records back to back, as one write would put them.
  asio::awaitable<std::error_code> write_gather(std::span<const std::span<const uint8_t>> pieces) override {
    joined_.clear();
    for (const auto& piece : pieces) joined_.insert(joined_.end(), piece.begin(), piece.end());
    auto ec = co_await write_all(joined_);
    if (joined_.capacity() > kKeptJoined) joined_ = {};
    co_return ec;
  }

  asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) co_return std::make_error_code(std::errc::protocol_error);
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    co_return co_await flush();
  }

  void close() override {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  void abort() override {
    std::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }
  std::string peer_text() const override { return peer_; }

 private:
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* self = static_cast<TlsChannel*>(p);
    const auto* bytes = static_cast<const uint8_t*>(data);
    self->out_.insert(self->out_.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* self = static_cast<TlsChannel*>(p);
    if (self->in_begin_ == self->in_end_) {
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    const size_t n = std::min(size, self->in_end_ - self->in_begin_);
    std::memcpy(data, self->in_.data() + self->in_begin_, n);
    self->in_begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads what the kernel has, into a buffer of one record's size that
  // grows while reads fill it (fewer system calls for a busy peer) and
  // shrinks back after a run of reads that used little of it.
  asio::awaitable<std::error_code> fill() {
    in_begin_ = in_end_ = 0;
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(in_), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    in_end_ = n;
    small_fills_ = n < in_.size() / 4 ? small_fills_ + 1 : 0;
    if (n == in_.size() && in_.size() < kLargestIn) {
      in_.resize(in_.size() * 2);
    } else if (in_.size() > kRecordIn && small_fills_ >= kShrinkAfter) {
      small_fills_ = 0;
      std::vector<uint8_t> small(std::max(kRecordIn, n));
      std::memcpy(small.data(), in_.data(), n);
      in_.swap(small);
    }
    co_return std::error_code();
  }

  asio::awaitable<std::error_code> flush() {
    while (!out_.empty()) {
      sending_.swap(out_);
      out_.clear();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      sending_.clear();
      if (ec) co_return ec;
    }
    co_return std::error_code();
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<TlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
  // One TLS record and its overhead: a relay holds one per client, and only
  // busy ones grow theirs.
  static constexpr size_t kRecordIn = (16 << 10) + 2048;
  static constexpr size_t kLargestIn = 8 * kRecordIn;
  static constexpr size_t kShrinkAfter = 64;
  size_t small_fills_ = 0;  // in a row, each under a quarter of in_
  std::vector<uint8_t> in_ = std::vector<uint8_t>(kRecordIn);
  size_t in_begin_ = 0, in_end_ = 0;
  std::vector<uint8_t> out_, sending_;
  static constexpr size_t kKeptJoined = 64 << 10;
  std::vector<uint8_t> joined_;  // write_gather's pieces, one after another
  std::string peer_;
};

asio::awaitable<Result<std::unique_ptr<RelayChannel>>> handshake(asio::ip::tcp::socket socket,
                                                                 std::shared_ptr<TlsCredentials> credentials,
                                                                 bool server, std::string host) {
  auto channel = std::make_unique<TlsChannel>(std::move(socket), std::move(credentials));
  if (auto ready = channel->init(server, host); !ready) co_return std::move(ready).error();
  if (auto done = co_await channel->handshake(); !done) {
    channel->close();
    co_return std::move(done).error();
  }
  co_return std::unique_ptr<RelayChannel>(std::move(channel));
}

}  // namespace

Result<TlsServerContext> TlsServerContext::load(const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) return Error("TLS needs both a certificate and a key");
  auto credentials = std::make_shared<TlsCredentials>();
  int rc = gnutls_certificate_allocate_credentials(&credentials->cred);
  if (rc < 0) return tls_error("TLS credentials", rc);
  rc = gnutls_certificate_set_x509_key_file(credentials->cred, cert_file.c_str(), key_file.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  if (rc < 0) return tls_error("cannot load the certificate and key", rc);
  TlsServerContext context;
  context.credentials_ = std::move(credentials);
  return context;
}

asio::awaitable<Result<std::unique_ptr<RelayChannel>>> TlsServerContext::accept(asio::ip::tcp::socket socket) const {
  return handshake(std::move(socket), credentials_, true, {});
}

asio::awaitable<Result<std::unique_ptr<RelayChannel>>> tls_connect(asio::ip::tcp::socket socket, std::string host,
                                                                   std::string ca_file) {
  auto credentials = std::make_shared<TlsCredentials>();
  int rc = gnutls_certificate_allocate_credentials(&credentials->cred);
  if (rc < 0) co_return tls_error("TLS credentials", rc);
  rc = ca_file.empty() ? gnutls_certificate_set_x509_system_trust(credentials->cred)
                       : gnutls_certificate_set_x509_trust_file(credentials->cred, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc < 0) co_return tls_error("cannot load trusted certificates", rc);
  co_return co_await handshake(std::move(socket), std::move(credentials), false, std::move(host));
}

}  // namespace tavorin::net::relay
