# Files, directories, attributes, times, listings, mappings, volumes and drives; the completion
# port tests among them run under ThreadSanitizer too.
vornix_add_tests(winpal_files_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/FilesTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FilesFinalPathTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileLocksTest.cpp
  DEPS winpal
  LABELS tsan)
