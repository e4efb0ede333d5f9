# The private core: path translation, UTF-16 conversion, errors, handles, fault injection, settings.
vornix_add_tests(winpal_core_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/CoreTest.cpp
  DEPS winpal)
