# Thread creation, the process token and security descriptors, COM apartments and security, and
# consoles: what the start-up of every process calls.
vornix_add_tests(winpal_startup_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ThreadCreateTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SecurityTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ComStartupTest.cpp
  DEPS winpal)
