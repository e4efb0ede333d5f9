# Code pages: MultiByteToWideChar, WideCharToMultiByte and the ANSI code page setting.
vornix_add_tests(winpal_codepages_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/CodePagesTest.cpp
  DEPS winpal)

# Globalization: the user's languages, locale name and date-time pictures.
vornix_add_tests(winpal_globalization_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/GlobalizationTest.cpp
  DEPS winpal)
