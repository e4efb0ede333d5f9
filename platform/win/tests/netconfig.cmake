# Registry change notification and the network configuration the proxy settings read: wininet's
# per-connection options, the adapter list and the DHCP client.
vornix_add_tests(winpal_netconfig_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryNotifyTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/NetConfigTest.cpp
  DEPS winpal)
