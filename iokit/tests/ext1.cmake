# Structured values, configuration model, certificate slot filters and browse results.
set(iokit_ext1_test_dir "${CMAKE_CURRENT_LIST_DIR}/ext1")
kivo_add_test(iokit_ext1_tests
  SOURCES
    "${iokit_ext1_test_dir}/object_test.cpp"
    "${iokit_ext1_test_dir}/config_test.cpp"
    "${iokit_ext1_test_dir}/cert_test.cpp"
    "${iokit_ext1_test_dir}/browse_test.cpp"
  LIBS iokit)
