# Processes, threads, the loader and the environment. The helper program is what the process
# tests start; the test module is what the loader tests load ("winpal_testmodule.dll" beside the
# test program).
add_executable(winpal_process_helper ${CMAKE_CURRENT_SOURCE_DIR}/ProcessHelper.cpp)
set_target_properties(winpal_process_helper PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
# The helper's "idle" mode waits on its message queue as a graphical program's main loop does.
target_link_libraries(winpal_process_helper PRIVATE winpal)
add_library(winpal_testmodule SHARED ${CMAKE_CURRENT_SOURCE_DIR}/LoaderTestModule.cpp)
set_target_properties(winpal_testmodule PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
vornix_add_tests(winpal_process_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ProcessTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/LoaderTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ProcessStartTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/RestartManagerTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RestartRegistrationTest.cpp
  DEPS winpal)
add_dependencies(winpal_process_tests winpal_process_helper winpal_testmodule)
target_compile_definitions(winpal_process_tests PRIVATE
  WINPAL_PROCESS_HELPER="$<TARGET_FILE:winpal_process_helper>")
