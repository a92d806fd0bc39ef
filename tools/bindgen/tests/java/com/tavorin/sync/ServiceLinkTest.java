package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** A local TCP port tunnelled to a test service (`tavorin serve-echo`, another process). */
class ServiceLinkTest {
  private Process service;
  private String serviceId;
  private String serviceAddress;
  private ServiceLink link;

  @BeforeEach
  void startServiceAndLink() throws Exception {
    service = new ProcessBuilder(System.getProperty("tavorin.test.cli"), "serve-echo")
        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
    BufferedReader out = new BufferedReader(new InputStreamReader(service.getInputStream(), StandardCharsets.UTF_8));
    serviceId = out.readLine();
    serviceAddress = out.readLine();
    assertTrue(serviceId != null && serviceId.matches("[0-9a-f]{64}"), "serve-echo printed " + serviceId);
    link = Await.value(ServiceLink.start(TavorinSync.generateSecretKey()));
  }

  @AfterEach
  void stop() throws Exception {
    link.close();
    service.destroy();
    assertTrue(service.waitFor(10, TimeUnit.SECONDS));
  }

  @Test
  void bytesWrittenToTheLocalPortComeBackFromTheService() throws Exception {
    link.addServiceAddress(serviceAddress);
    CompletableFuture<Integer> first = link.port(serviceId);
    CompletableFuture<Integer> second = link.port(serviceId);
    int port = Await.value(first);
    assertEquals(port, (int) Await.value(second));
    for (String message : List.of("ping\n", "a second tunnel on the same connection\n")) {
      try (Socket socket = new Socket("127.0.0.1", port)) {
        socket.getOutputStream().write(message.getBytes(StandardCharsets.UTF_8));
        // Half-closed: the service sees the end of its stream and finishes its own.
        socket.shutdownOutput();
        assertEquals(message, new String(socket.getInputStream().readAllBytes(), StandardCharsets.UTF_8));
      }
    }
    assertEquals(port, (int) Await.value(link.port(serviceId)));
    assertTrue(link.deviceId().matches("[0-9a-f]{64}"), link.deviceId());
  }

  @Test
  void badArgumentsFailWithTheLibrarysMessages() {
    assertEquals("not a device id", Await.failure(SyncError.Failed.class, link.port("xyz")).message());
    assertEquals("a secret key is 32 bytes",
        Await.failure(SyncError.Failed.class, ServiceLink.start(new byte[31])).message());
    SyncError.Failed json = assertThrows(SyncError.Failed.class, () -> link.addServiceAddress("nope"));
    assertTrue(!json.message().isEmpty());
  }
}
