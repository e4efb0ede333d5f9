# Events, semaphores, waitable timers, waits and thread-pool waits.
vornix_add_tests(winpal_sync_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/SyncTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ThreadPoolWaitTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SemaphoreTest.cpp
  DEPS winpal)
target_compile_definitions(winpal_sync_tests PRIVATE
  WINPAL_PROCESS_HELPER="$<TARGET_FILE:winpal_process_helper>")
add_dependencies(winpal_sync_tests winpal_process_helper)
