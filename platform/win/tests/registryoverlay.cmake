# The machine overlay file that tests lay over HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT.
vornix_add_tests(winpal_registryoverlay_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryOverlayTest.cpp
  DEPS winpal)
