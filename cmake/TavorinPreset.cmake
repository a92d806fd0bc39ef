# The built-in preset of the peer network: the relays an endpoint started
# through the exported C interface uses as home relay, and where it looks
# devices up. Fixed at build time and compiled into the library that ships
# it (sync/binding/builtin_preset.cpp); tests and tools build their own
# EndpointConfig through the C++ interface instead.
#
#   TAVORIN_PRESET_RELAY_URLS  ;-separated relay URLs; each device takes the one
#                              it reaches quickest as home (relay_client.h)
#   TAVORIN_PRESET_DNS_ORIGIN  the DNS zone the relays answer address records for
#   TAVORIN_PRESET_DNS_SERVER  host:port of the DNS server to ask; empty for the
#                              system's resolver
#   TAVORIN_PRESET_ALLOW_EMPTY a library without relays or look-up reaches only
#                              devices whose addresses the host gives it; it
#                              must be asked for, never the result of a typo
set(TAVORIN_PRESET_RELAY_URLS "tls://relay-eu.tavorin.net:443;tls://relay-us.tavorin.net:443"
    CACHE STRING "Relay URLs of the built-in endpoint preset; each device takes the quickest as home")
set(TAVORIN_PRESET_DNS_ORIGIN "dns.tavorin.net"
    CACHE STRING "DNS origin of address records in the built-in endpoint preset")
set(TAVORIN_PRESET_DNS_SERVER ""
    CACHE STRING "DNS server (host:port) of the built-in endpoint preset; empty for the system resolver")
option(TAVORIN_PRESET_ALLOW_EMPTY "Allow a built-in preset without relays and DNS origin" OFF)

if(NOT TAVORIN_PRESET_ALLOW_EMPTY AND (TAVORIN_PRESET_RELAY_URLS STREQUAL "" OR TAVORIN_PRESET_DNS_ORIGIN STREQUAL ""))
  message(FATAL_ERROR "The built-in preset needs TAVORIN_PRESET_RELAY_URLS and TAVORIN_PRESET_DNS_ORIGIN; "
                      "set TAVORIN_PRESET_ALLOW_EMPTY=ON to build a library without them")
endif()

if(NOT TARGET tavorin_preset)
  string(REPLACE ";" "," _tavorin_relays "${TAVORIN_PRESET_RELAY_URLS}")
  add_library(tavorin_preset INTERFACE)
  target_compile_definitions(tavorin_preset INTERFACE
    "TAVORIN_PRESET_RELAY_URLS=\"${_tavorin_relays}\""
    "TAVORIN_PRESET_DNS_ORIGIN=\"${TAVORIN_PRESET_DNS_ORIGIN}\""
    "TAVORIN_PRESET_DNS_SERVER=\"${TAVORIN_PRESET_DNS_SERVER}\"")
endif()
