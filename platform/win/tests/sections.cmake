# Page-file sections, freezing and the section query.
vornix_add_tests(winpal_sections_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SectionsTest.cpp
  DEPS winpal
  LABELS tsan)
