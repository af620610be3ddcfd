# Version, origin and build type of this build, generated into <lumo/kivo/build_version.hpp> from the project
# version: link kivo_build_version (PRIVATE) to read it.
set(KIVO_BRANCH "release/${PROJECT_VERSION}" CACHE STRING "Branch this build comes from")
set(KIVO_COMMIT "9dc64d5a" CACHE STRING "Commit this build comes from")
if(CMAKE_BUILD_TYPE)
  set(KIVO_BUILD_TYPE_TEXT "${CMAKE_BUILD_TYPE}")
else()
  set(KIVO_BUILD_TYPE_TEXT "unspecified")
endif()
set(kivo_build_version_dir "${CMAKE_BINARY_DIR}/generated/build_version")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_version.hpp.in" "${kivo_build_version_dir}/lumo/kivo/build_version.hpp"
  @ONLY)
add_library(kivo_build_version INTERFACE)
target_include_directories(kivo_build_version INTERFACE "${kivo_build_version_dir}")
