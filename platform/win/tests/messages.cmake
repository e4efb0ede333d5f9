# The headless window-message queue, the multimedia timer and thread-local slots.
vornix_add_tests(winpal_messages_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/MessagesTest.cpp
  DEPS winpal
  LABELS tsan)
