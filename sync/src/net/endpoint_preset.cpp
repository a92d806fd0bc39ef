/*
 * Turns the build's preset strings into an EndpointConfig, splitting the relay list at commas and
 * leaving other settings at their defaults.
 */
#include "net/endpoint_preset.h"

#include <string_view>

// Given by the build (cmake/TavorinPreset.cmake); empty when built without it.
#ifndef TAVORIN_PRESET_RELAY_URLS
#define TAVORIN_PRESET_RELAY_URLS ""
#endif
#ifndef TAVORIN_PRESET_DNS_ORIGIN
#define TAVORIN_PRESET_DNS_ORIGIN ""
#endif
#ifndef TAVORIN_PRESET_DNS_SERVER
#define TAVORIN_PRESET_DNS_SERVER ""
#endif

namespace tavorin::net {

EndpointConfig builtin_preset() {
  EndpointConfig config;
  std::string_view urls = TAVORIN_PRESET_RELAY_URLS;
  while (!urls.empty()) {
    const size_t comma = urls.find(',');
    const auto url = urls.substr(0, comma);
    // Empty pieces are skipped: "a,,b," gives a and b.
    if (!url.empty()) config.relay_urls.emplace_back(url);
    // With no comma left, comma + 1 would wrap to 0 and the loop would never end.
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
  }
  config.dns_origin = TAVORIN_PRESET_DNS_ORIGIN;
  config.dns_server = TAVORIN_PRESET_DNS_SERVER;
  return config;
}

}  // namespace tavorin::net
