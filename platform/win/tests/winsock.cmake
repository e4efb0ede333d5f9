# The Windows socket calls.
vornix_add_tests(winpal_winsock_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WinsockTest.cpp
  DEPS winpal)
