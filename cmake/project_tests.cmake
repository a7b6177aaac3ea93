# vm_add_test(<name> SOURCES <files...> LIBS <targets...> [THREADED] [OWN_NETWORK])
# One GoogleTest program, registered with CTest. THREADED marks tests that the
# thread-sanitizer build also runs (label "threaded", target "threaded_tests").
# OWN_NETWORK runs each test in a network namespace of its own (see vm_own_network).
if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()

# GoogleTest and GoogleMock headers are compiled once per build into a precompiled
# header that every test program reuses: they dominate the compile time of tests.
# The owner of the header is an executable so that it is compiled with the same
# position-independence flags as the test programs.
# Test-support headers live in the testsupport/ folder of their library and are
# reachable from test programs only: product code cannot include them. Every test
# program sees every library's test support (tests of one library reuse the helpers
# of the libraries beneath it).
if(NOT TARGET vm_testsupport)
  add_library(vm_testsupport INTERFACE)
endif()

# vm_add_testsupport(<folder>): makes the headers of <folder> visible to test programs.
function(vm_add_testsupport folder)
  set_property(TARGET vm_testsupport APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${folder})
endfunction()

# Tests that run the real programs as processes use the bridge's fixed ports. Where the
# machine allows unprivileged network namespaces, each such test runs in one of its own
# (VM_NETNS_LAUNCHER as the test program's launcher); elsewhere they share the resource lock
# vessmar_ports (VM_PORTS_LOCK, to be put into the tests' properties) and never run together.
set(VM_NETNS_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/vm_netns.sh)
execute_process(COMMAND ${VM_NETNS_LAUNCHER} true RESULT_VARIABLE netns_result OUTPUT_QUIET ERROR_QUIET)
if(netns_result EQUAL 0)
  set(VM_PORTS_LOCK "")
else()
  set(VM_NETNS_LAUNCHER "")
  set(VM_PORTS_LOCK RESOURCE_LOCK vessmar_ports)
  message(STATUS "No network namespaces here: tests that start the real programs take turns on the fixed ports")
endif()

# vm_own_network(<target>): each test of the program runs in a network namespace of its own
# where the machine allows it. Call it before the program's tests are discovered.
function(vm_own_network target)
  if(VM_NETNS_LAUNCHER)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${VM_NETNS_LAUNCHER})
  endif()
endfunction()

# vm_source_definitions(<source> <definitions...>): compile definitions for one source file.
# Definitions that hold paths of the checkout differ between clones; given to a whole program
# they would change the compile command of each of its sources and defeat the compiler cache.
function(vm_source_definitions source)
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS ${ARGN})
endfunction()

if(NOT TARGET vm_test_pch)
  add_executable(vm_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
  target_link_libraries(vm_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(vm_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(vm_test_pch PRIVATE ${VM_TEST_CXX_FLAGS})
endif()

# vm_unity(<target>): with VM_UNITY_LIBS the target's sources are compiled in batches of 16,
# each batch as one translation unit: their shared headers are parsed once per batch instead of
# once per source. The sanitizer builds of the test run use it; the plain build compiles each
# source alone, so a source that misses an include of its own still fails there.
# The batch files name their sources relative to the target's folder (which is on its include
# path), so that they read the same in every checkout and the compiler cache serves clones.
function(vm_unity target)
  if(NOT VM_UNITY_LIBS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  target_include_directories(${target} PRIVATE ${source_dir})
  set(batch "")
  set(in_batch 0)
  set(index 0)
  set(batched "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE relative)
    string(APPEND batch "#include \"${relative}\"\n")
    list(APPEND batched ${absolute})
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL 16)
      vm_unity_write(${target} ${index} "${batch}")
      set(batch "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    vm_unity_write(${target} ${index} "${batch}")
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

function(vm_unity_write target index content)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cpp)
  # Written only when the text changes, so that configuring again rebuilds nothing.
  file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: one batch of ${target}'s sources.\n${content}" @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()

# vm_test_sources(<target>): a test program's sources use the tests' precompiled header and
# the test programs' compile options (VM_TEST_CXX_FLAGS). Both go together: a source compiled
# with other optimisation options than the header is refused, or worse, by the compiler.
function(vm_test_sources target)
  target_precompile_headers(${target} REUSE_FROM vm_test_pch)
  target_compile_options(${target} PRIVATE ${VM_TEST_CXX_FLAGS})
endfunction()

function(vm_add_test name)
  cmake_parse_arguments(T "THREADED;OWN_NETWORK" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vm_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  vm_test_sources(${name})
  if(T_OWN_NETWORK)
    vm_own_network(${name})
  endif()
  # One label only: gtest_discover_tests splits a list value into separate properties.
  set(label unit)
  if(T_THREADED)
    set(label threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  # A suite named ...AsRoot gives files to other accounts: an entry of its own runs it as root,
  # and it is listed as that entry alone. The timeout only ends a hang: under the sanitizers, on
  # two cores that other work shares, the heaviest tests take more than a minute.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_FILTER -*AsRoot.*
    PROPERTIES LABELS ${label} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  vm_processor_bound(${name})
endfunction()

# The test run starts four tests per core (most of them wait). A test that keeps the processors
# busy on purpose and counts what gets through in real time (a flood, a siege: the name says
# so), or that computes a crowd of attackers on the manual clock for a minute of a core (a
# crowd), counts as a core's worth of them (four), so that no more of those run at once than there
# are cores; they start first (the cost), since they take the longest and wait for room. The
# names are known only once the program is built: a file that CTest reads after the discovered
# list sets the properties.
set(VM_PROCESSOR_BOUND_TESTS "Flood|Siege|Crowd")
function(vm_processor_bound target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_processors.cmake)
  file(CONFIGURE OUTPUT ${file} CONTENT [==[
foreach(test IN LISTS @target@_TESTS)
  if(test MATCHES "@VM_PROCESSOR_BOUND_TESTS@")
    set_tests_properties("${test}" PROPERTIES PROCESSORS 4 COST 1000)
  endif()
endforeach()
]==] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# vm_library(<name> [SHARED] [THREADED] LIBS <targets...> [PRIVATE_LIBS <targets...>]
#            [TEST_LIBS <targets...>] [THREADED_TESTS <files...>] [THREADED_OWN_NETWORK])
# A library made of every *.cpp of the calling folder except *_test.cpp; the
# folder is its public include path. LIBS are part of the library's interface;
# PRIVATE_LIBS only serve its sources (their headers stay out of the users'
# include paths); TEST_LIBS only its tests. A testsupport/ subfolder holds headers
# for test programs only (see vm_add_testsupport).
# The *_test.cpp files become the test program <name>_tests, linked against the
# library. Those named in THREADED_TESTS (the tests that start threads, directly or
# through the code they test) form <name>_threaded_tests instead, which the
# thread-sanitizer build runs. THREADED marks the whole <name>_tests threaded; it
# remains for folders that do not name their threaded tests yet. THREADED_OWN_NETWORK runs the
# threaded tests each in a network namespace of its own (tests that start real programs).
function(vm_library name)
  cmake_parse_arguments(L "SHARED;THREADED;THREADED_OWN_NETWORK" "" "LIBS;PRIVATE_LIBS;TEST_LIBS;THREADED_TESTS" ${ARGN})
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
  vm_unity(${name})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads PRIVATE ${L_PRIVATE_LIBS})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testsupport)
    vm_add_testsupport(${CMAKE_CURRENT_SOURCE_DIR}/testsupport)
  endif()

  if(L_THREADED AND L_THREADED_TESTS)
    message(FATAL_ERROR "vm_library(${name}): THREADED and THREADED_TESTS exclude each other")
  endif()
  set(threaded_sources)
  foreach(file IN LISTS L_THREADED_TESTS)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT path IN_LIST test_sources)
      message(FATAL_ERROR "vm_library(${name}): THREADED_TESTS names ${file}, not a *_test.cpp of this folder")
    endif()
    list(APPEND threaded_sources ${path})
  endforeach()
  set(unit_sources ${test_sources})
  if(threaded_sources)
    list(REMOVE_ITEM unit_sources ${threaded_sources})
  endif()

  if(unit_sources)
    set(threaded)
    if(L_THREADED)
      set(threaded THREADED)
    endif()
    vm_add_test(${name}_tests SOURCES ${unit_sources} LIBS ${name} ${L_TEST_LIBS} ${threaded})
  endif()
  if(threaded_sources)
    set(own_network)
    if(L_THREADED_OWN_NETWORK)
      set(own_network OWN_NETWORK)
    endif()
    vm_add_test(${name}_threaded_tests SOURCES ${threaded_sources} LIBS ${name} ${L_TEST_LIBS} THREADED ${own_network})
  endif()
endfunction()
