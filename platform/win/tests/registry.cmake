# The registry: the store, its file, the machine hive and the registry functions; the credential
# store beside it.
vornix_add_tests(winpal_registry_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryStoreTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/RegistryTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/CredentialsTest.cpp
  DEPS winpal)
