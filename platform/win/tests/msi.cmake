# The Windows Installer: product properties from the registry and in-memory package databases.
vornix_add_tests(winpal_msi_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/MsiTest.cpp
  DEPS winpal)
