# Top-level exception filters over signals, the error mode and the random source.
vornix_add_tests(winpal_exceptions_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ExceptionsTest.cpp
  DEPS winpal)
