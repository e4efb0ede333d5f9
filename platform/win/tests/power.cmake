# The power status and power-setting watcher over fixture power supplies, and process priority
# classes.
vornix_add_tests(winpal_power_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PowerTest.cpp
  DEPS winpal
  LABELS tsan)
