# Small helpers so every folder declares its libraries, tests, benchmarks and fuzz targets the
# same way.

# -Werror only for developers (KESTREL_WERROR, which scripts/test.sh turns on): a user's build
# with another compiler or optimisation level warns, but builds.
if(KESTREL_WERROR)
  set(_kestrel_werror -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string's own operator+ as overlapping memcpy at -O2 and above
  # (a known false positive of -Wrestrict).
  set(KESTREL_WARNINGS -Wall -Wextra ${_kestrel_werror} -Wno-restrict)
else()
  set(KESTREL_WARNINGS -Wall -Wextra ${_kestrel_werror})
endif()

# Adds every listed subdirectory that has a CMakeLists.txt.
macro(kestrel_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# kestrel_library(<name> SOURCES ... DEPS ...)
function(kestrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_options(${name} PRIVATE ${KESTREL_WARNINGS})
endfunction()

# kestrel_program(<name> SOURCES ... DEPS ...): a program users run. Every program is built into
# <build>/bin and installed into one folder, since each finds the others beside its own file.
function(kestrel_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${KESTREL_WARNINGS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# kestrel_test(<name> SOURCES ... DEPS ...): one gtest binary, one CTest entry.
function(kestrel_test name)
  if(NOT KESTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${KESTREL_WARNINGS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "KESTREL_TEST_DATA=${PROJECT_SOURCE_DIR};LC_ALL=C.UTF-8")
endfunction()

# kestrel_bench(<name> SOURCES ... DEPS ...)
function(kestrel_bench name)
  if(NOT KESTREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${KESTREL_WARNINGS})
endfunction()

# kestrel_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target; built only with KESTREL_FUZZ.
function(kestrel_fuzz name)
  if(NOT KESTREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()
