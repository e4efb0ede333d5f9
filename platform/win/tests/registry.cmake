# The registry: the store, its file, the machine hive and the registry functions.
vornix_add_tests(winpal_registry_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryStoreTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryTest.cpp
  DEPS winpal)
