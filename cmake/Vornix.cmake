# Project-wide compiler settings and the helpers that declare component families,
# their tests, the sibling shared libraries and the engine.

# The versions of the product, one source for application.ini and the generated
# toolkit/vre/VornixVersion.h: the application (display) version, its build id and the engine
# version the application data is checked against.
set(VORNIX_APP_VERSION "3.0.3")
set(VORNIX_APP_BUILD_ID "20261126091336")
set(VORNIX_ENGINE_VERSION "153.7.0")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

set(VORNIX_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
file(MAKE_DIRECTORY "${VORNIX_DIST_DIR}")

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# Every program statically carries the code and relocations of all it links; the linker packs the
# relative relocations (most of them), which keeps the many test programs of a build a third
# smaller, compresses their debug information (a fifth of each program; debuggers and the
# sanitizers' symbolizer read it as it is), and links a few at a time, so that a full build stays
# within the machine's memory and disk.
add_link_options(-Wl,-z,pack-relative-relocs -Wl,--compress-debug-sections=zlib)
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vornix_link=6)
set(CMAKE_JOB_POOL_LINK vornix_link)
option(VORNIX_TSAN "Build with ThreadSanitizer (instead of the other sanitizers)" OFF)
if(VORNIX_TSAN AND VORNIX_SANITIZE)
  message(FATAL_ERROR "VORNIX_TSAN and VORNIX_SANITIZE cannot be combined")
endif()
if(VORNIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VORNIX_TSAN)
  # With g++ every module, the shared libraries too, links the runtime itself, as with the other
  # sanitizers, so that libraries linked with --no-undefined resolve it.
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# Engine code runs without C++ exceptions: errors are result codes and process stops.
set(VORNIX_ENGINE_COMPILE_OPTIONS -fno-exceptions)

define_property(GLOBAL PROPERTY VORNIX_FAMILIES
  BRIEF_DOCS "Component-family libraries linked into the engine"
  FULL_DOCS "Every library declared with vornix_add_family.")

# vornix_add_family(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# One static library per component family; the engine links them all.
function(vornix_add_family name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_compile_options(${name} PRIVATE ${VORNIX_ENGINE_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORNIX_FAMILIES ${name})
endfunction()

# vornix_add_platform_library(<name> SHARED|STATIC SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A library of platform/ that is not part of the engine (the sibling libraries, the Windows layer).
function(vornix_add_platform_library name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(kind STREQUAL "SHARED")
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${VORNIX_DIST_DIR}"
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      BUILD_RPATH "$ORIGIN"
      INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()

# Every test program labelled "tsan"; tools/test builds it under the tsan preset.
add_custom_target(vornix_tsan_tests)

# vornix_add_tests(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable per component family, registered test by test with CTest. LABELS
# become the tests' CTest labels ("tsan": also run under ThreadSanitizer by tools/test).
function(vornix_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  # vornix-testkit (made by vornix_add_engine) comes first on the link line: it defines every
  # symbol of every family, so the family archives after it, which are listed for their usage
  # requirements and their outside libraries, add no member to the program.
  target_link_libraries(${name} PRIVATE vornix-testkit ${ARG_DEPS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # The program exports its symbols, so that what both it and the library hold a copy of (type
  # information, static locals of inline functions, template statics) is one object: the
  # library's references bind to the program's copy.
  set_target_properties(${name} PROPERTIES
    ENABLE_EXPORTS ON
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests"
    BUILD_RPATH "${PROJECT_BINARY_DIR}/tests;${VORNIX_DIST_DIR}")
  target_compile_definitions(${name} PRIVATE
    VORNIX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    VORNIX_DIST_DIR="${VORNIX_DIST_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    # One variable only: the property list would split a second one off. ASan's own defaults
    # already report leaks and exit with an error.
    PROPERTIES ${labels} ENVIRONMENT "GTEST_DEATH_TEST_STYLE=threadsafe"
    DISCOVERY_TIMEOUT 60)
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(vornix_tsan_tests ${name})
  endif()
endfunction()

# vornix_add_bench(<name> SOURCES ... DEPS ...)
# Under a sanitizer the timings mean nothing: the sources are compiled, so that they keep building,
# but not linked; every linked program holds most of the engine and the sanitizers' data.
function(vornix_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VORNIX_SANITIZE OR VORNIX_TSAN)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench"
    BUILD_RPATH "${VORNIX_DIST_DIR}")
endfunction()

# The engine shared library: every family, whole, behind a version script that exports
# only the engine's defined entry points.
function(vornix_add_engine)
  vornix_add_engine_library(vornix "${VORNIX_DIST_DIR}")
  set(siblings "")
  foreach(sibling winpal hlvglue wardlock3)
    if(TARGET ${sibling})
      list(APPEND siblings ${sibling})
    endif()
  endforeach()
  vornix_add_dist_files(LIBRARIES ${siblings} vornix)
  # The unit-test variant: the same families and the child side of the IPC unit tests. Built
  # only for the tests that start it.
  vornix_add_engine_library(vornix-gtest "${PROJECT_BINARY_DIR}/tests/gtest-engine"
    "${PROJECT_SOURCE_DIR}/ipc/glue/tests/gtest/RoruriUnitTestChild.cpp"
    "${PROJECT_SOURCE_DIR}/ipc/glue/tests/gtest/DataPipeTestChild.cpp")
  set_target_properties(vornix-gtest PROPERTIES EXCLUDE_FROM_ALL ON)
  if(TARGET ipc_generated_testprotocols)
    target_link_libraries(vornix-gtest PRIVATE ipc_generated_testprotocols)
  endif()
  vornix_add_testkit()
endfunction()

# The test programs' shared copy of every family (and of the test protocols), with every symbol
# visible. Linked statically, each of the many test programs would carry the whole engine with
# its sanitizer data (over 300 MB apiece in a sanitizer build); linked against this library each
# carries only its own tests.
function(vornix_add_testkit)
  get_property(families GLOBAL PROPERTY VORNIX_FAMILIES)
  set(members ${families})
  if(TARGET ipc_generated_testprotocols)
    list(APPEND members ipc_generated_testprotocols)
  endif()
  add_library(vornix-testkit SHARED "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  foreach(member ${members})
    target_sources(vornix-testkit PRIVATE $<TARGET_OBJECTS:${member}>)
  endforeach()
  target_link_libraries(vornix-testkit PRIVATE ${members})
  foreach(sibling winpal hlvglue wardlock3)
    if(TARGET ${sibling})
      target_link_libraries(vornix-testkit PRIVATE ${sibling})
    endif()
  endforeach()
  target_link_options(vornix-testkit PRIVATE "-Wl,--no-undefined")
  set_target_properties(vornix-testkit PROPERTIES
    EXCLUDE_FROM_ALL ON
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests"
    BUILD_RPATH "${VORNIX_DIST_DIR}")
endfunction()

# vornix_add_engine_library(<name> <directory> [source ...])
# An engine shared library of every family (and the extra sources) in the directory: the engine
# itself, or its unit-test variant that tests put in a scratch copy of the dist directory.
function(vornix_add_engine_library name directory)
  get_property(families GLOBAL PROPERTY VORNIX_FAMILIES)
  set(vornix "${name}")
  add_library(${vornix} SHARED "${PROJECT_SOURCE_DIR}/cmake/empty.cpp" ${ARGN})
  target_include_directories(${vornix} PRIVATE "${PROJECT_SOURCE_DIR}"
                             "${PROJECT_BINARY_DIR}/generated")
  set(map "${PROJECT_SOURCE_DIR}/cmake/vornix.map")
  # Every object of every family goes in once; linking the families as well brings in their
  # own dependencies without pulling any archive member a second time.
  foreach(family ${families})
    target_sources(${vornix} PRIVATE $<TARGET_OBJECTS:${family}>)
  endforeach()
  target_link_libraries(${vornix} PRIVATE ${families})
  set(siblings "")
  foreach(sibling winpal hlvglue wardlock3)
    if(TARGET ${sibling})
      target_link_libraries(${vornix} PRIVATE ${sibling})
    endif()
  endforeach()
  target_link_options(${vornix} PRIVATE "-Wl,--version-script=${map}" "-Wl,--no-undefined")
  set_target_properties(${vornix} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${directory}"
    LINK_DEPENDS "${map}"
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
endfunction()

# vornix_add_dist_files(LIBRARIES <target> ...)
# What the launcher reads beside itself: "dependentlibs.list" (our shared libraries in load
# order, the engine last) and "application.ini" (the application's identity). The launcher
# target, when there is one, builds everything it loads.
function(vornix_add_dist_files)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  set(list_text "")
  foreach(library ${ARG_LIBRARIES})
    string(APPEND list_text "$<TARGET_FILE_NAME:${library}>\n")
  endforeach()
  file(GENERATE OUTPUT "${VORNIX_DIST_DIR}/dependentlibs.list" CONTENT "${list_text}")

  configure_file("${PROJECT_SOURCE_DIR}/launcher/application.ini.in"
    "${VORNIX_DIST_DIR}/application.ini" @ONLY)

  if(TARGET orlest)
    add_dependencies(orlest ${ARG_LIBRARIES})
  endif()
endfunction()

# vornix_add_protocols(<file> ...): registers protocol declaration files (relative to the calling
# directory). ipc/generated runs the protocol generator over the whole list, so every protocol is
# numbered and named in one table; it is added after every area that registers declarations.
define_property(GLOBAL PROPERTY VORNIX_PROTOCOL_DECLARATIONS
  BRIEF_DOCS "Protocol declaration files"
  FULL_DOCS "Every file registered with vornix_add_protocols, in registration order.")
function(vornix_add_protocols)
  cmake_parse_arguments(ARG "" "OWNER" "" ${ARGN})
  foreach(file ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY VORNIX_PROTOCOL_DECLARATIONS "${path}")
    if(ARG_OWNER)
      # The generated sources of this declaration are compiled into the owner, not into
      # ipc_generated (see ipc/generated/CMakeLists.txt).
      get_filename_component(stem "${file}" NAME_WE)
      set_property(GLOBAL PROPERTY "VORNIX_PROTOCOL_OWNER_${stem}" "${ARG_OWNER}")
    endif()
  endforeach()
endfunction()

# vornix_add_areas(<dir> ...): adds each listed directory that has been built so far.
macro(vornix_add_areas)
  foreach(area ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt")
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()

# The public conformance suites the tests read, kept compressed beside the project; each archive
# is unpacked into the build tree when a test target that needs it is built. Without the
# directory the tests that need it are skipped.
set(VORNIX_TESTDATA_DIR "" CACHE PATH "Directory of the compressed conformance suites")
if(NOT VORNIX_TESTDATA_DIR)
  foreach(_candidate "${PROJECT_SOURCE_DIR}/../shared/testdata"
                     "${PROJECT_SOURCE_DIR}/../../shared/testdata")
    if(EXISTS "${_candidate}/SHA256SUMS")
      get_filename_component(_found "${_candidate}" ABSOLUTE)
      set(VORNIX_TESTDATA_DIR "${_found}" CACHE PATH "" FORCE)
      break()
    endif()
  endforeach()
endif()

# vornix_unpack_testdata(<test target> <archive file name> <variable>)
# Sets <variable> to the directory the archive is unpacked into, or to "" when it is missing.
function(vornix_unpack_testdata target archive variable)
  set(source "${VORNIX_TESTDATA_DIR}/${archive}")
  if(NOT VORNIX_TESTDATA_DIR OR NOT EXISTS "${source}")
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "\\.tar\\.zst$" "" name "${archive}")
  set(directory "${PROJECT_BINARY_DIR}/testdata/${name}")
  set(stamp "${directory}.stamp")
  if(NOT TARGET vornix_testdata_${name})
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${directory}"
      COMMAND tar --zstd -xf "${source}" -C "${directory}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS "${source}"
      COMMENT "Unpacking ${archive}"
      VERBATIM)
    add_custom_target(vornix_testdata_${name} DEPENDS "${stamp}")
  endif()
  add_dependencies(${target} vornix_testdata_${name})
  set(${variable} "${directory}" PARENT_SCOPE)
endfunction()
