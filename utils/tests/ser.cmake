# Serialization, logging, subscriber base, IP ranges, ISO-8601 and value formatting.
file(GLOB utils_ser_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/ser/*.cpp")
kivo_add_test(utils_ser_tests SOURCES ${utils_ser_test_sources} LIBS lumo_utils)
