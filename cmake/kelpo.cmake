# kelpo_library(NAME SOURCES a.cpp ... DEPS target ...)
# One static library per component folder; headers are included as "folder/file.h" from pkg/.
function(kelpo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/pkg)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/pkg)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kelpo_test(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS l ...])
# A GoogleTest executable whose cases ctest lists one by one.
function(kelpo_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/pkg ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KELPO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELPO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# kelpo_benchmark(NAME SOURCES a.cpp ... DEPS target ...)
function(kelpo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/pkg ${PROJECT_SOURCE_DIR})
endfunction()
