# cmake -DPROGRAM=... -DEXPECT=regex [-DARGS=a;b] [-DWRITES=file] -P RunExample.cmake: runs the
# program and fails unless it exits with 0, its standard output matches EXPECT, its standard
# error holds no warning of speech cut off at exit, and the file WRITES names (removed before
# the run) is there afterwards with more than a header in it.
if(WRITES)
  file(REMOVE ${WRITES})
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not match: ${EXPECT}")
endif()
if(err MATCHES "the program ends while")
  message(FATAL_ERROR "the program ended while speech was under way")
endif()
if(WRITES)
  if(NOT EXISTS ${WRITES})
    message(FATAL_ERROR "${WRITES} was not written")
  endif()
  file(SIZE ${WRITES} size)
  if(size LESS 10000)
    message(FATAL_ERROR "${WRITES} has only ${size} bytes")
  endif()
endif()
