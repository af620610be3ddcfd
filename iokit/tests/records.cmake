# Structured values, configuration model, certificate slot filters and browse results.
set(iokit_records_test_dir "${CMAKE_CURRENT_LIST_DIR}/records")
kivo_add_test(iokit_records_tests
  SOURCES
    "${iokit_records_test_dir}/object_test.cpp"
    "${iokit_records_test_dir}/config_test.cpp"
    "${iokit_records_test_dir}/cert_test.cpp"
    "${iokit_records_test_dir}/browse_test.cpp"
  LIBS iokit)
