# Coverage-guided fuzzers (libFuzzer), built only by the `fuzz` preset with clang. Every target
# of the tree is compiled with fuzzing coverage there; the fuzzer programs add libFuzzer's main.

if(VORNIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORNIX_FUZZ needs clang (the fuzz preset selects it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(VORNIX_SANITIZE)
    # Our shared libraries link with --no-undefined, so they take the sanitizer runtime as a
    # shared library (clang links it statically into programs only); programs find it by rpath.
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_asan_runtime_dir "${_asan_runtime}" DIRECTORY)
    add_link_options(-shared-libasan "-Wl,-rpath,${_asan_runtime_dir}")
  endif()
endif()

# vornix_add_fuzzer(<name> SOURCES ... DEPS ...)
# A libFuzzer program in build/<preset>/fuzz/; declared only when VORNIX_FUZZ is on.
function(vornix_add_fuzzer name)
  if(NOT VORNIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz"
    BUILD_RPATH "${VORNIX_DIST_DIR}")
endfunction()
