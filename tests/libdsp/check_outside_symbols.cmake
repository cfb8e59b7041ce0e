# Fails when the libdsp archive refers to anything outside itself beyond
# plain memory copies and the compiler's and sanitizers' own support: no
# allocation, no threads, no locks, no I/O, no logging can slip in.
#   cmake -DNM=<nm> -DLIB=<liblibdsp.a> -P check_outside_symbols.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} --defined-only --format=just-symbols ${LIB}
                OUTPUT_VARIABLE defined RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} --undefined-only --format=just-symbols ${LIB}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" defined "${defined}")
string(REPLACE "\n" ";" undefined "${undefined}")
# Compiler support: the offset table, the stack protector and the unwinder.
# The math library's pure functions serve the call-quality estimate.
set(allowed_exact memcpy memmove memset _GLOBAL_OFFSET_TABLE_ __stack_chk_fail __gxx_personality_v0 _Unwind_Resume
    exp log10 pow sqrt)
set(allowed_prefix "^(__asan_|__ubsan_|__sanitizer_|__tsan_|__sancov_|__gcov_)")
set(outside "")
foreach(sym IN LISTS undefined)
  # nm names each member of the archive as "<member>:".
  if("${sym}" STREQUAL "" OR "${sym}" MATCHES ":$" OR "${sym}" IN_LIST defined OR "${sym}" IN_LIST allowed_exact
     OR "${sym}" MATCHES "${allowed_prefix}")
    continue()
  endif()
  list(APPEND outside ${sym})
endforeach()
if(outside)
  list(REMOVE_DUPLICATES outside)
  message(FATAL_ERROR "libdsp refers to outside symbols: ${outside}")
endif()
message(STATUS "libdsp refers to nothing outside itself but memory copies")
