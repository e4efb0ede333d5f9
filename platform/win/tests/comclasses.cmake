# Class objects registered by the process and CoCreateInstance's use of them.
vornix_add_tests(winpal_comclasses_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ComClassObjectsTest.cpp
  DEPS winpal)
