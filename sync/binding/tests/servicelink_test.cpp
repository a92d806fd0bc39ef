// ServiceLink through the loaded library, against a real test service over
// loopback QUIC: the checks of start and port, one port per service, tunnels
// sharing a connection, the greeting, half-closes, and addresses added later.
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "net/endpoint_id.h"
#include "testkit/local_client.h"
#include "sample/sample_service.h"
#include "servicelink_host.h"

namespace tavorin::testing {
namespace {

using namespace std::chrono_literals;
using sample::Behaviour;
using testkit::LocalClient;
using sample::SampleService;
using sample::SampleServiceStats;

Bytes random_key(size_t size = 32) {
  Bytes key(size);
  if (size > 0) randombytes_buf(key.data(), key.size());
  return key;
}

class ServiceLinkExportTest : public ::testing::Test {
 protected:
  // A port whose connections reach `service`, with its address given.
  uint16_t port_to(const SampleService& target) {
    EXPECT_EQ(link.add_service_address(target.loopback_address().to_json()).code, TAVORIN_STATUS_OK);
    auto port = link.port(target.id().to_string());
    EXPECT_EQ(port.outcome.code, TAVORIN_STATUS_OK) << port.outcome.message;
    return port.value;
  }

  static std::string echo_once(uint16_t port, const std::string& text) {
    LocalClient client(port);
    client.send(text);
    return client.read_exactly(text.size());
  }

  Bytes key = random_key();
  HostServiceLink link{key};
  SampleService service;
};

// Keys of any other length fail before anything is bound.
TEST(ServiceLinkStartTest, KeyMustBe32Bytes) {
  for (size_t size : {0, 31, 33}) {
    auto started = HostServiceLink::start(serialised_bytes(random_key(size)));
    EXPECT_TRUE(started.ready_in_first_poll) << size;
    EXPECT_EQ(started.outcome.code, TAVORIN_STATUS_ERROR) << size;
    EXPECT_EQ(started.outcome.variant, 1) << size;
    EXPECT_EQ(started.outcome.message, "a secret key is 32 bytes") << size;
    EXPECT_EQ(started.value, 0u);
  }
}

// A key buffer with a byte after the sequence is an argument that fails to decode.
TEST(ServiceLinkStartTest, JunkAfterTheKeyIsReported) {
  Bytes wire = serialised_bytes(random_key());
  wire.push_back(0);
  auto started = HostServiceLink::start(wire);
  EXPECT_TRUE(started.ready_in_first_poll);
  EXPECT_EQ(started.outcome.code, TAVORIN_STATUS_UNEXPECTED);
  EXPECT_EQ(started.outcome.message,
            "Failed to convert arg 'secret_key':\njunk data left in buffer after lifting (count: 1)");
}

// The link's id is its key's, and services see the link under it.
TEST_F(ServiceLinkExportTest, ServicesSeeTheLinksOwnId) {
  net::SecretKey secret;
  std::copy(key.begin(), key.end(), secret.begin());
  EXPECT_EQ(link.device_id(), net::EndpointId::of_secret(secret).to_string());

  EXPECT_EQ(echo_once(port_to(service), "ping"), "ping");
  auto stats = service.stats();
  ASSERT_EQ(stats.remote_ids.size(), 1u);
  EXPECT_EQ(stats.remote_ids[0].to_string(), link.device_id());
}

// Texts that are not device ids are refused at the first poll, before any work.
TEST_F(ServiceLinkExportTest, PortRefusesWhatIsNotADeviceId) {
  std::string id = service.id().to_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {std::string(), std::string("not a device"), id.substr(1), upper, id + "0"}) {
    auto port = link.port(text);
    EXPECT_TRUE(port.ready_in_first_poll) << text;
    EXPECT_EQ(port.outcome.code, TAVORIN_STATUS_ERROR) << text;
    EXPECT_EQ(port.outcome.message, "not a device id") << text;
  }
}

// Concurrent calls for one service give one port, which it keeps after many
// tunnels; another service gets another port.
TEST_F(ServiceLinkExportTest, OnePortPerService) {
  std::string id = service.id().to_string();
  std::vector<uint64_t> futures;
  for (int i = 0; i < 8; ++i) futures.push_back(link.start_port(id));
  std::vector<uint16_t> ports(futures.size());
  std::vector<std::thread> pollers;
  for (size_t i = 0; i < futures.size(); ++i) {
    pollers.emplace_back([&, i] { ports[i] = complete_future<uint16_t>("u16", futures[i]).value; });
  }
  for (auto& poller : pollers) poller.join();
  ASSERT_NE(ports[0], 0);
  for (uint16_t port : ports) EXPECT_EQ(port, ports[0]);

  EXPECT_EQ(port_to(service), ports[0]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(echo_once(ports[0], "tunnel " + std::to_string(i)), "tunnel " + std::to_string(i));
  EXPECT_EQ(link.port(id).value, ports[0]);

  SampleService other;
  EXPECT_NE(link.port(other.id().to_string()).value, ports[0]);
}

// A second local connection soon after the first one's end reuses the QUIC
// connection: one connection, one stream per tunnel.
TEST_F(ServiceLinkExportTest, TunnelsWithinTheWindowShareOneConnection) {
  uint16_t port = port_to(service);
  EXPECT_EQ(echo_once(port, "first"), "first");
  EXPECT_EQ(echo_once(port, "second"), "second");
  EXPECT_TRUE(service.wait_until([](const SampleServiceStats& s) { return s.greetings == 2; }));
  auto stats = service.stats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.streams, 2);
  EXPECT_EQ(stats.bad_greetings, 0);
}

// The greeting is sent blind: a client that sends nothing still makes it arrive.
TEST_F(ServiceLinkExportTest, SilentClientStillGreetsTheService) {
  LocalClient client(port_to(service));
  EXPECT_TRUE(service.wait_until([](const SampleServiceStats& s) { return s.greetings == 1; }));
  EXPECT_EQ(service.stats().bytes_received, 0u);
}

// The local client's half-close reaches the service as the end of its stream,
// and the service's answer still flows back.
TEST_F(ServiceLinkExportTest, LocalHalfCloseEndsTheStreamToTheService) {
  service.set_behaviour(Behaviour::ReplyAtEnd);
  LocalClient client(port_to(service));
  client.send("all of it");
  client.shutdown_send();
  LocalClient::End end;
  EXPECT_EQ(client.read_to_end(&end), "all of it");
  EXPECT_EQ(end, LocalClient::End::Eof);
  EXPECT_EQ(service.stats().ended_streams, 1);
}

// The service finishing its side shuts down the socket's sending direction;
// the client can still send, and the service gets it.
TEST_F(ServiceLinkExportTest, ServiceFinishShutsDownTheLocalSendingDirection) {
  service.set_behaviour(Behaviour::FinishFirst);
  LocalClient client(port_to(service));
  LocalClient::End end;
  EXPECT_EQ(client.read_to_end(&end), "bye\n");
  EXPECT_EQ(end, LocalClient::End::Eof);
  client.send("still here");
  client.shutdown_send();
  EXPECT_TRUE(service.wait_until([](const SampleServiceStats& s) { return s.ended_streams == 1; }));
  EXPECT_EQ(service.stats().received, "still here");
}

// An address added after the port exists is used by the next local connection.
// Without one the service is dialled by id, which finds nothing here: that
// connection is closed without a byte.
TEST_F(ServiceLinkExportTest, AddressAddedLaterServesTheNextConnection) {
  auto port = link.port(service.id().to_string());
  ASSERT_EQ(port.outcome.code, TAVORIN_STATUS_OK);
  {
    LocalClient client(port.value);
    client.send("lost");
    LocalClient::End end;
    EXPECT_EQ(client.read_to_end(&end, 40s), "");
    EXPECT_NE(end, LocalClient::End::Timeout);
  }
  EXPECT_EQ(link.add_service_address(service.loopback_address().to_json()).code, TAVORIN_STATUS_OK);
  EXPECT_EQ(echo_once(port.value, "found"), "found");
  EXPECT_EQ(service.stats().connections, 1);
}

// Listeners and tunnels belong to the runtime: freeing the host's last
// reference to the link leaves its ports working.
TEST_F(ServiceLinkExportTest, PortsOutliveTheLinkHandle) {
  uint16_t port = 0;
  {
    HostServiceLink short_lived(random_key());
    EXPECT_EQ(short_lived.add_service_address(service.loopback_address().to_json()).code, TAVORIN_STATUS_OK);
    port = short_lived.port(service.id().to_string()).value;
  }
  EXPECT_EQ(echo_once(port, "still open"), "still open");
}

// Bad address JSON fails with the parser's text and leaves the stored address.
TEST_F(ServiceLinkExportTest, BadAddressJsonChangesNothing) {
  uint16_t port = port_to(service);
  std::string id = service.id().to_string();
  for (const std::string& json : {std::string(), std::string("{"), std::string("[]"),
                                  "{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"nowhere\"}]}",
                                  "{\"id\":\"" + id + "\",\"id\":\"" + id + "\",\"addrs\":[]}"}) {
    auto added = link.add_service_address(json);
    EXPECT_EQ(added.code, TAVORIN_STATUS_ERROR) << json;
    EXPECT_EQ(added.variant, 1) << json;
    EXPECT_FALSE(added.message.empty()) << json;
  }
  EXPECT_EQ(echo_once(port, "still routed"), "still routed");
}

}  // namespace
}  // namespace tavorin::testing
