# Fails unless LIBRARY (a PE DLL) exports exactly the eight Stretcher native
# methods, undecorated, and imports from Windows' own DLLs only.
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()

# Lines of the name pointer table look like "\t[   0] Name"; a decorated
# name (Name@8) would differ from the expected list.
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^ \n]+\n" lines "${table}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] ([^ \n]+)\n$" "\\1" name "${line}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
include(${CMAKE_CURRENT_LIST_DIR}/../native_methods.cmake)
if(NOT exported STREQUAL STRETCHER_NATIVE_METHODS)
  message(FATAL_ERROR "exports differ from the eight native methods:\n${exported}")
endif()

# Imports: "DLL Name: KERNEL32.dll" and the like.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|user32|advapi32|ntdll|ucrtbase)\\.dll$" AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${LIBRARY} depends on ${dll}, which is not part of Windows")
  endif()
endforeach()
message(STATUS "exports: ${exported}; imports: ${imports}")
