# Memory, system, version, locale and debugging queries.
vornix_add_tests(winpal_memory_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MemoryTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/SystemInfoTest.cpp
  DEPS winpal)
