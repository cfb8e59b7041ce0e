# Helpers shared by the module, test, bench and fuzz folders.

# pleq_module(<name> [DEPS <targets>...] [EXCLUDE <files>...])
# One static library per module folder, from every .cpp/.c below the folder.
# Headers are included with the module folder: #include "common/log.h".
function(pleq_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    # A module whose first issue has not landed yet: keeps the graph whole.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# pleq_test_suite(<name> LIBS <targets>... [SOURCES <files>...] [LABELS <labels>...]
#                 [ENVIRONMENT <VAR=value>...])
# One GoogleTest program; without SOURCES it takes every .cpp of the folder.
function(pleq_test_suite name)
  cmake_parse_arguments(T "" "" "LIBS;SOURCES;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PLEQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLEQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    # Escaped so the list survives the trip through the discovery script.
    string(REPLACE ";" "\\;" env "${T_ENVIRONMENT}")
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# pleq_bench(<name> LIBS <targets>...): one Google Benchmark program.
function(pleq_bench name)
  cmake_parse_arguments(B "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# pleq_fuzzer(<name> SOURCES <files>... LIBS <targets>...): one libFuzzer target.
function(pleq_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY PLEQ_FUZZERS ${name})
endfunction()
