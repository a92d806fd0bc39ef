# tavorin_add_fuzzer(NAME SOURCES... [LIBS libs...] [CORPUS dir])
#
# A fuzz target defines LLVMFuzzerTestOneInput. With TAVORIN_FUZZ (clang) it
# links against libFuzzer for real fuzzing (make fuzz). Otherwise it links a
# small driver that replays the seed corpus and a fixed number of mutations of
# it, and ctest runs that, so every target stays buildable and exercised.
set(TAVORIN_FUZZ_DRIVER "${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay_main.cpp")

function(tavorin_add_fuzzer name)
  cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  # The decoders are the same code on Windows; they are fuzzed on Linux.
  if(WIN32)
    return()
  endif()
  if(TAVORIN_FUZZ)
    add_executable(${name} ${arg_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${arg_SOURCES} ${TAVORIN_FUZZ_DRIVER})
    if(arg_CORPUS)
      add_test(NAME ${name}.replay COMMAND ${name} ${arg_CORPUS})
    else()
      add_test(NAME ${name}.replay COMMAND ${name})
    endif()
    set_tests_properties(${name}.replay PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  set_property(GLOBAL APPEND PROPERTY TAVORIN_FUZZERS ${name})
endfunction()
