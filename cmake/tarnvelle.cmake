# Helpers that every package uses, so each package's CMakeLists.txt stays a few lines.
#
#   tv_library(<name> SOURCES a.cpp b.cpp DEPS tv_base fmt::fmt)
#       a static library tv_<name>; its headers are included as "<pkg>/<file>.h" from internal/.
#   tv_test(<name> SOURCES a_test.cpp DEPS tv_<name> LABEL unit|integration|netns [OWN_NETNS])
#       one GoogleTest binary <name>_test, its cases discovered by CTest with the label.
#       OWN_NETNS runs the binary (its discovery and every case) in a network namespace of its
#       own, for tests that start daemons outside the shared harness: their hub agents bring
#       tunnels, routes and firewall rules up there, never on the host.

function(tv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tv_${name} STATIC ${A_SOURCES})
  target_include_directories(tv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(tv_${name} PUBLIC ${A_DEPS})
endfunction()

function(tv_test name)
  cmake_parse_arguments(A "OWN_NETNS" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  add_executable(${name}_test ${A_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_OWN_NETNS)
    set_property(TARGET ${name}_test PROPERTY CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/scripts/own-netns)
  endif()
  gtest_discover_tests(${name}_test
    PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "TV_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

