// A real authoritative DNS server (BIND's named) for tests: started on
// loopback on a free port as the current user, from a private configuration,
// zone file and TSIG key in a temporary directory, and stopped again. The
// zone "relay.test" accepts TXT updates below it signed with the key
// "tavorin-relay".
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/tsig_key.h"

extern char** environ;

namespace tavorin::relay::testing {

inline const std::string kZone = "relay.test";

class NamedServer {
 public:
  // Where named is; empty when it is not installed.
  static std::string program() {
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) {
      const std::string path = std::string(dir) + "/named";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
  }

  // The key named trusts; a test may hand the publisher another.
  NamedServer() : dir_(make_dir()) {
    const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=";
    write(key_file(), "key \"tavorin-relay\" {\n  algorithm hmac-sha256;\n  secret \"" + secret + "\";\n};\n");
    ::chmod(key_file().c_str(), 0600);
    key_ = load_tsig_key_file(key_file())->key;
  }
  ~NamedServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts named (on `port`, or a free one) and waits until it answers for
  // the zone; false, with its log in log(), when it does not.
  bool start(uint16_t port = 0) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = port ? port : free_port();
      write_config();
      if (spawn() && wait_ready()) return true;
      stop();
      if (port) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  std::string dns_server() const { return "127.0.0.1:" + std::to_string(port_); }
  const TsigKey& key() const { return key_; }
  std::string key_file() const { return dir_ + "/key.conf"; }
  std::string log() const {
    std::ifstream in(dir_ + "/named.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  static std::string make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-named-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // A port free for TCP and UDP on loopback just now.
  static uint16_t free_port() {
    for (;;) {
      const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof at;
      ::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at);
      ::getsockname(tcp, reinterpret_cast<sockaddr*>(&at), &size);
      const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      const bool both = ::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      ::close(udp);
      ::close(tcp);
      if (both) return ntohs(at.sin_port);
    }
  }

  void write_config() {
    write(dir_ + "/" + kZone + ".zone",
          "$TTL 30\n"
          "@ IN SOA ns." + kZone + ". hostmaster." + kZone + ". 1 60 60 3600 30\n"
          "@ IN NS ns." + kZone + ".\n"
          "ns IN A 127.0.0.1\n");
    // A fresh zone each start: the journal of an earlier run would replay.
    std::error_code ignored;
    std::filesystem::remove(dir_ + "/" + kZone + ".zone.jnl", ignored);
    write(dir_ + "/named.conf",
          "include \"" + key_file() + "\";\n"
          "options {\n"
          "  directory \"" + dir_ + "\";\n"
          "  pid-file \"" + dir_ + "/named.pid\";\n"
          "  session-keyfile \"" + dir_ + "/session.key\";\n"
          "  managed-keys-directory \"" + dir_ + "\";\n"
          "  listen-on port " + std::to_string(port_) + " { 127.0.0.1; };\n"
          "  listen-on-v6 { none; };\n"
          "  recursion no;\n"
          "  notify no;\n"
          "  dnssec-validation no;\n"
          "  allow-transfer { none; };\n"
          "};\n"
          "controls { };\n"
          "zone \"" + kZone + "\" {\n"
          "  type primary;\n"
          "  file \"" + dir_ + "/" + kZone + ".zone\";\n"
          "  update-policy { grant tavorin-relay zonesub TXT; };\n"
          "};\n");
  }

  bool spawn() {
    // -g: in the foreground, logging to standard error, as this user; one
    // worker thread, on a shared machine.
    std::vector<std::string> args = {program(), "-g", "-n", "1", "-c", dir_ + "/named.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log_path = dir_ + "/named.log";
    posix_spawn_file_actions_addopen(&files, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const int failed = ::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed) pid_ = -1;
    return !failed;
  }

  // Until named answers a SOA query for the zone over TCP with NOERROR.
  bool wait_ready() {
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (answers_soa()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool answers_soa() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port_);
    timeval limit{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> query = {0, 0, 0x51, 0x7a, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"relay", "test"}) {
      query.push_back(static_cast<uint8_t>(std::strlen(label)));
      query.insert(query.end(), label, label + std::strlen(label));
    }
    query.insert(query.end(), {0, 0, 6, 0, 1});
    query[1] = static_cast<uint8_t>(query.size() - 2);
    uint8_t answer[4 + 12] = {};
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::send(s, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size()) &&
              ::recv(s, answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer);
    ::close(s);
    // The id, a response, authoritative, NOERROR.
    return ok && answer[2] == 0x51 && answer[3] == 0x7a && (answer[4] & 0x84) == 0x84 && (answer[5] & 0x0f) == 0;
  }

  std::string dir_;
  TsigKey key_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavorin::relay::testing
