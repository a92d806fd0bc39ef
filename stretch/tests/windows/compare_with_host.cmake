# The Linux build writes the reference output of the fixed settings through
# its JNI library; the Windows build, under Wine, compares its own with it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${HOST_PROGRAM} ${HOST_LIBRARY} --write ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Linux reference run failed (${status})")
endif()
execute_process(COMMAND ${WINE_RUN} ${WINDOWS_PROGRAM} ${WINDOWS_LIBRARY} --compare ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the Windows build's output differs from the Linux build's (${status})")
endif()
