# Fails unless LIBRARY exports exactly the eight Stretcher native methods.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* +[A-Za-z] +" "" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
set(expected
  Java_com_tavorin_audio_Stretcher_nativeCreate
  Java_com_tavorin_audio_Stretcher_nativeDestroy
  Java_com_tavorin_audio_Stretcher_nativeInputLatency
  Java_com_tavorin_audio_Stretcher_nativeOutputLatency
  Java_com_tavorin_audio_Stretcher_nativeProcess
  Java_com_tavorin_audio_Stretcher_nativeReset
  Java_com_tavorin_audio_Stretcher_nativeSeek
  Java_com_tavorin_audio_Stretcher_nativeSetTranspose)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ from the eight native methods:\n${exported}")
endif()
