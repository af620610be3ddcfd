# Tests of the Modbus plug-ins: pure parts, the client against the fake gateway, the sources through the test
# host, and the real pymodbus peer over TCP and TLS.
set(modbus_test_dir "${CMAKE_CURRENT_LIST_DIR}")

kivo_add_test(modbus_unit_tests SOURCES "${modbus_test_dir}/unit_test.cpp" LIBS modbus_common)

kivo_add_test(modbus_client_tests SOURCES "${modbus_test_dir}/client_test.cpp" LIBS modbus_common)

kivo_add_test(modbus_source_tests SOURCES "${modbus_test_dir}/source_test.cpp"
  LIBS modbus_common Boost::headers ${CMAKE_DL_LIBS})
add_dependencies(modbus_source_tests modbus_tcp_plugin modbus_tls_plugin)

kivo_add_test(modbus_peer_tests SOURCES "${modbus_test_dir}/peer_test.cpp" LIBS modbus_common)
target_compile_definitions(modbus_peer_tests PRIVATE
  KIVO_MODBUS_PEER_SCRIPT="${modbus_test_dir}/peer/pymodbus_peer.py")

# The plug-in loaded by a project from the server's plug-in directory, named in its "extensions.json".
kivo_add_test(modbus_project_tests SOURCES "${modbus_test_dir}/project_test.cpp"
  LIBS kivo_project kivo_command_trees kivo_plugin_host kivo_io_test_support spdlog::spdlog)
add_dependencies(modbus_project_tests modbus_tcp_plugin)
target_compile_definitions(modbus_project_tests PRIVATE
  KIVO_MODBUS_PEER_SCRIPT="${modbus_test_dir}/peer/pymodbus_peer.py")
