# Authentication records, plug-in interfaces, and test plug-ins that prove the
# interfaces work across real module boundaries.
if(KIVO_BUILD_TESTS)
  set(iokit_plugins_test_dir "${CMAKE_CURRENT_LIST_DIR}/plugins")

  # Test plug-ins: separate modules built only against the SDK headers and iokit.
  # A version script keeps everything but the factory local, including the
  # standard library's template instances, which hidden visibility alone exports.
  kivo_add_plugin(iokit_test_io_plugin FACTORY CreateIoInstance2 SOURCES "${iokit_plugins_test_dir}/test_io_plugin.cpp")
  kivo_add_plugin(iokit_test_realm_plugin FACTORY CreateAuthRealmInstance2 SOURCES "${iokit_plugins_test_dir}/test_realm_plugin.cpp")

  # The same module bound to the current SDK revision and to another one.
  add_library(iokit_test_revision_current MODULE "${iokit_plugins_test_dir}/revision_probe.cpp")
  target_compile_definitions(iokit_test_revision_current PRIVATE
    KIVO_TEST_REVISION_SYMBOL=__lumo_iosdk_library_revision_0_10)
  add_library(iokit_test_revision_other MODULE "${iokit_plugins_test_dir}/revision_probe.cpp")
  target_compile_definitions(iokit_test_revision_other PRIVATE
    KIVO_TEST_REVISION_SYMBOL=__lumo_iosdk_library_revision_0_9)
  foreach(probe current other)
    target_link_libraries(iokit_test_revision_${probe} PRIVATE iokit)
  endforeach()

  kivo_add_test(iokit_plugin_tests
    SOURCES "${iokit_plugins_test_dir}/auth_records_test.cpp" "${iokit_plugins_test_dir}/plugin_round_trip_test.cpp"
    LIBS iokit Boost::headers ${CMAKE_DL_LIBS})
  target_compile_definitions(iokit_plugin_tests PRIVATE BOOST_DLL_USE_STD_FS)
  add_dependencies(iokit_plugin_tests iokit_test_io_plugin iokit_test_realm_plugin
    iokit_test_revision_current iokit_test_revision_other)
endif()
