# Security packages: the SSPI calls with and without a test provider.
vornix_add_tests(winpal_security_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/SecurityPackagesTest.cpp
  DEPS winpal)
