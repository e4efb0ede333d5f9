# Known folders and shell helpers, COM basics, message boxes and the C-runtime helpers.
vornix_add_tests(winpal_shell_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ShellTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/KnownFoldersFaultTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ShellLinksTest.cpp
  DEPS winpal)
