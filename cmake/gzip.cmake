# cmake -DGZIP=gzip -DIN=file -DOUT=file.gz -P gzip.cmake
# Compresses IN into OUT at the highest level, without name or time stamp.
execute_process(COMMAND ${GZIP} -9n -c ${IN}
  OUTPUT_FILE ${OUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip ${IN}: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
