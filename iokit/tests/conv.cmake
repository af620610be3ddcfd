# Conversions of values: scalar and array targets, convertibility, printable form.
kivo_add_test(iokit_conv_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/conv/scalar_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conv/array_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conv/variant_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conv/printable_test.cpp
  LIBS iokit)
