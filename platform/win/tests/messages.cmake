# The headless window-message queue, the multimedia timer and thread-local slots; windows that
# other processes find (the process tests' helper owns them).
vornix_add_tests(winpal_messages_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MessagesTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RemoteWindowsTest.cpp
  DEPS winpal
  LABELS tsan)
add_dependencies(winpal_messages_tests winpal_process_helper)
target_compile_definitions(winpal_messages_tests PRIVATE
  WINPAL_PROCESS_HELPER="$<TARGET_FILE:winpal_process_helper>")
