# The awaitable promise and future.
file(GLOB utils_async_test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/async/*.cpp")
kivo_add_test(utils_async_tests SOURCES ${utils_async_test_sources} LIBS lumo_utils)
