# vm_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED])
# One GoogleTest program, registered with CTest. THREADED marks tests that the
# thread-sanitizer build also runs (label "threaded", target "threaded_tests").
if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()

# GoogleTest and GoogleMock headers are compiled once per build into a precompiled
# header that every test program reuses: they dominate the compile time of tests.
# The owner of the header is an executable so that it is compiled with the same
# position-independence flags as the test programs.
if(NOT TARGET vm_test_pch)
  add_executable(vm_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  target_link_libraries(vm_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(vm_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(vm_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VM_TESTDATA_DIR="${VM_TESTDATA_DIR}")
  target_precompile_headers(${name} REUSE_FROM vm_test_pch)
  # One label only: gtest_discover_tests splits a list value into separate properties.
  set(label unit)
  if(T_THREADED)
    set(label threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${label} TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

# vm_library(<name> [SHARED] [THREADED] LIBS <targets...>)
# A library made of every *.cpp of the calling folder except *_test.cpp; the
# folder is its public include path. When the folder holds *_test.cpp files they
# become the test program <name>_tests, linked against the library.
function(vm_library name)
  cmake_parse_arguments(L "SHARED;THREADED" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  if(L_SHARED)
    add_library(${name} SHARED ${lib_sources})
  else()
    add_library(${name} STATIC ${lib_sources})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
  if(test_sources)
    set(threaded)
    if(L_THREADED)
      set(threaded THREADED)
    endif()
    vm_add_test(${name}_tests SOURCES ${test_sources} LIBS ${name} ${L_TEST_LIBS} ${threaded})
  endif()
endfunction()
