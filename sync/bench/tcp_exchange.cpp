// The TCP peer of the catalog benchmark: COUNT catalog exchanges over one
// plain TCP connection on loopback, with TCP_NODELAY on both sides, each a
// framed request answered by a framed catalog of ENTRIES entries, as a
// catalog travels between two nodes (4-byte big-endian length, compact JSON).
//   json   both sides do the JSON work a node does with nlohmann: the asker
//          writes the request and reads every entry of the answer into a
//          record; the answerer reads the request and writes the catalog
//          from its records, the same keys in the same order as the node's
//   bytes  the same frames as fixed bytes, no JSON on either side: the floor
//          of the exchange itself
// Prints "<requests/s>".
// Usage: tavorin-tcp-exchange json|bytes ENTRIES COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The fields of a catalog entry, as the asker keeps them.
struct Entry {
  std::string song_id;
  std::string title;
  std::optional<std::string> artist;
  std::string audio_hash;
  std::optional<std::string> tab_hash;
  std::optional<std::string> stems_version;
  bool needs_split = false;
  std::optional<std::string> details_version;
};

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// One frame in one write, as the node's frame writer sends it.
void write_frame(int fd, const std::string& body) {
  std::string frame(4, '\0');
  uint32_t length = htonl(static_cast<uint32_t>(body.size()));
  frame.replace(0, 4, reinterpret_cast<const char*>(&length), 4);
  frame += body;
  write_all(fd, frame.data(), frame.size());
}

std::string read_frame(int fd) {
  uint32_t length;
  read_all(fd, reinterpret_cast<char*>(&length), 4);
  std::string body(ntohl(length), '\0');
  read_all(fd, body.data(), body.size());
  return body;
}

std::vector<Entry> sample_entries(int count) {
  std::vector<Entry> entries;
  for (int i = 1; i <= count; ++i) {
    char name[32], hash[72];
    std::snprintf(name, sizeof name, "song-%04d", i);
    std::snprintf(hash, sizeof hash, "%064x", static_cast<unsigned>(i));
    Entry entry;
    entry.song_id = std::string(name) + ".flac";
    entry.title = name;
    entry.audio_hash = hash;
    entries.push_back(std::move(entry));
  }
  return entries;
}

ordered_json or_null(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

std::string catalog_json(const std::vector<Entry>& entries) {
  ordered_json list = ordered_json::array();
  for (const Entry& entry : entries) {
    ordered_json object = ordered_json::object();
    object["song_id"] = entry.song_id;
    object["title"] = entry.title;
    object["artist"] = or_null(entry.artist);
    object["audio_hash"] = entry.audio_hash;
    object["tab_hash"] = or_null(entry.tab_hash);
    object["stems_version"] = or_null(entry.stems_version);
    object["needs_split"] = entry.needs_split;
    object["details_version"] = or_null(entry.details_version);
    list.push_back(std::move(object));
  }
  ordered_json message = ordered_json::object();
  message["type"] = "catalog";
  message["entries"] = std::move(list);
  return message.dump();
}

std::optional<std::string> optional_string(const json& object, const char* key) {
  const json& value = object.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

std::vector<Entry> read_catalog(const std::string& text) {
  json message = json::parse(text);
  if (message.at("type").get<std::string>() != "catalog") std::exit(1);
  std::vector<Entry> entries;
  const json& list = message.at("entries");
  entries.reserve(list.size());
  for (const json& object : list) {
    entries.push_back(Entry{.song_id = object.at("song_id").get<std::string>(),
                            .title = object.at("title").get<std::string>(),
                            .artist = optional_string(object, "artist"),
                            .audio_hash = object.at("audio_hash").get<std::string>(),
                            .tab_hash = optional_string(object, "tab_hash"),
                            .stems_version = optional_string(object, "stems_version"),
                            .needs_split = object.at("needs_split").get<bool>(),
                            .details_version = optional_string(object, "details_version")});
  }
  return entries;
}

std::string request_json() {
  ordered_json request = ordered_json::object();
  request["type"] = "catalog";
  request["unsplit"] = true;
  return request.dump();
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void answer(int fd, bool with_json, const std::vector<Entry>& entries, long count) {
  const std::string fixed = catalog_json(entries);
  for (long i = 0; i < count; ++i) {
    std::string request = read_frame(fd);
    if (!with_json) {
      write_frame(fd, fixed);
      continue;
    }
    json parsed = json::parse(request);
    if (parsed.at("type").get<std::string>() != "catalog" || !parsed.at("unsplit").get<bool>()) std::exit(1);
    write_frame(fd, catalog_json(entries));
  }
}

void ask(int fd, bool with_json, size_t entries, long count) {
  const std::string fixed = request_json();
  for (long i = 0; i < count; ++i) {
    write_frame(fd, with_json ? request_json() : fixed);
    std::string reply = read_frame(fd);
    if (with_json && read_catalog(reply).size() != entries) std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s json|bytes ENTRIES COUNT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode != "json" && mode != "bytes") return 2;
  const bool with_json = mode == "json";
  const int entry_count = std::atoi(argv[2]);
  const long count = std::strtol(argv[3], nullptr, 10);
  const std::vector<Entry> entries = sample_entries(entry_count);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::thread answerer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    no_delay(fd);
    answer(fd, with_json, entries, count);
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  no_delay(fd);
  auto started = std::chrono::steady_clock::now();
  ask(fd, with_json, entries.size(), count);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  answerer.join();
  ::close(fd);
  ::close(listener);
  std::printf("%.1f\n", static_cast<double>(count) / seconds);
  return 0;
}
