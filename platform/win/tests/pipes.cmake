# Named pipes, overlapped pipe I/O, handles carried over pipe ends, object type queries and
# processes that inherit a handle list. The pipe helper is the child program those tests start.
add_executable(winpal_pipe_helper ${CMAKE_CURRENT_SOURCE_DIR}/PipeHelper.cpp)
target_link_libraries(winpal_pipe_helper PRIVATE winpal)
target_include_directories(winpal_pipe_helper PRIVATE "${PROJECT_SOURCE_DIR}")
set_target_properties(winpal_pipe_helper PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests"
  BUILD_RPATH "${VORNIX_DIST_DIR}")
vornix_add_tests(winpal_pipe_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/PipesTest.cpp
  DEPS winpal
  LABELS tsan)
add_dependencies(winpal_pipe_tests winpal_pipe_helper)
target_compile_definitions(winpal_pipe_tests PRIVATE
  WINPAL_PIPE_HELPER="$<TARGET_FILE:winpal_pipe_helper>")
