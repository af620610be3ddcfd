# Core SDK tests: memory ownership across modules, values, errors, results and GUIDs.
if(KIVO_BUILD_TESTS)
  set(iokit_core_test_dir "${CMAKE_CURRENT_LIST_DIR}/core")

  # A second module, so that blocks built in one module are released in another.
  add_library(iokit_core_peer SHARED "${iokit_core_test_dir}/peer_module.cpp")
  target_link_libraries(iokit_core_peer PRIVATE iokit)

  kivo_add_test(iokit_core_tests
    SOURCES
      "${iokit_core_test_dir}/tagging_allocator.cpp"
      "${iokit_core_test_dir}/foundation_test.cpp"
      "${iokit_core_test_dir}/value_test.cpp"
      "${iokit_core_test_dir}/error_test.cpp"
      "${iokit_core_test_dir}/results_test.cpp"
      "${iokit_core_test_dir}/guid_test.cpp"
      "${iokit_core_test_dir}/equality_test.cpp"
    LIBS iokit iokit_core_peer OpenSSL::Crypto)
endif()
