# vm_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED])
# One GoogleTest program, registered with CTest. THREADED marks tests that the
# thread-sanitizer build also runs (label "threaded", target "threaded_tests").
if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()

function(vm_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VM_TESTDATA_DIR="${VM_TESTDATA_DIR}")
  set(labels unit)
  if(T_THREADED)
    list(APPEND labels threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()
