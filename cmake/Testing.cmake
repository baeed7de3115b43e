# Test registration helpers shared by every test folder.

# A GoogleTest executable of the unit suite.
function(quillet_unit_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  quillet_warnings(${target})
  gtest_discover_tests(${target} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# A command run inside the e2e sandbox (tests/sandbox/run): network and mount namespace, fake
# platform on loopback, test CA, Xvfb with a window manager, D-Bus session and a real Secret
# Service. The sandbox exits 77 when it cannot be set up outside CI, which CTest reports as
# skipped; under CI=true it fails instead.
function(quillet_sandbox_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/run ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "e2e;${ARG_LABELS}" SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUILLET_BUILD_DIR=${CMAKE_BINARY_DIR};QUILLET_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Adds every folder below the current one that brings its own CMakeLists.txt, so that a new
# suite, tool or benchmark needs no line in its parent.
function(quillet_add_subfolders)
  file(GLOB _dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_d IN LISTS _dirs)
    if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
