# The built-in preset of the peer network: the relays an endpoint started
# through the exported C interface uses as home relay, and where it looks
# devices up. Fixed at build time; tests and tools build their own
# EndpointConfig through the C++ interface instead.
#
#   TAVORIN_PRESET_RELAY_URLS  ;-separated relay URLs, most preferred first
#   TAVORIN_PRESET_DNS_ORIGIN  the DNS zone the relays answer address records for
#   TAVORIN_PRESET_DNS_SERVER  host:port of the DNS server to ask; empty for the
#                              system's resolver
set(TAVORIN_PRESET_RELAY_URLS "tls://relay-eu.tavorin.net:443;tls://relay-us.tavorin.net:443"
    CACHE STRING "Relay URLs of the built-in endpoint preset, most preferred first")
set(TAVORIN_PRESET_DNS_ORIGIN "dns.tavorin.net"
    CACHE STRING "DNS origin of address records in the built-in endpoint preset")
set(TAVORIN_PRESET_DNS_SERVER ""
    CACHE STRING "DNS server (host:port) of the built-in endpoint preset; empty for the system resolver")

if(NOT TARGET tavorin_preset)
  string(REPLACE ";" "," _tavorin_relays "${TAVORIN_PRESET_RELAY_URLS}")
  add_library(tavorin_preset INTERFACE)
  target_compile_definitions(tavorin_preset INTERFACE
    "TAVORIN_PRESET_RELAY_URLS=\"${_tavorin_relays}\""
    "TAVORIN_PRESET_DNS_ORIGIN=\"${TAVORIN_PRESET_DNS_ORIGIN}\""
    "TAVORIN_PRESET_DNS_SERVER=\"${TAVORIN_PRESET_DNS_SERVER}\"")
endif()
