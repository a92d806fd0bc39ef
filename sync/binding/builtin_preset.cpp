#include "binding/builtin_preset.h"

#include <string_view>

// Given by the build (cmake/TavorinPreset.cmake), which refuses an empty
// preset unless it was asked for.
#if !defined(TAVORIN_PRESET_RELAY_URLS) || !defined(TAVORIN_PRESET_DNS_ORIGIN) || !defined(TAVORIN_PRESET_DNS_SERVER)
#error "the built-in preset is missing: link tavorin_preset"
#endif

namespace tavorin::binding {

net::EndpointConfig builtin_preset() {
  net::EndpointConfig config;
  std::string_view urls = TAVORIN_PRESET_RELAY_URLS;
  while (!urls.empty()) {
    const size_t comma = urls.find(',');
    const auto url = urls.substr(0, comma);
    if (!url.empty()) config.relay_urls.emplace_back(url);
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
  }
  config.dns_origin = TAVORIN_PRESET_DNS_ORIGIN;
  config.dns_server = TAVORIN_PRESET_DNS_SERVER;
  return config;
}

}  // namespace tavorin::binding
