# Base64, OpenSSL wrappers, certificate information, GUID text, password hashing and
# generation, platform functions and the ZIP stream writer and reader.
file(GLOB utils_crypto_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/crypto/*.cpp")
kivo_add_test(utils_crypto_tests SOURCES ${utils_crypto_test_sources} LIBS lumo_utils)
