# Fails unless PROGRAM defines and exports every deflate entry point, so that
# libpng's calls bind to them at run time.
execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
foreach(sym deflateInit_ deflateInit2_ deflate deflateEnd deflateReset deflateTune deflateBound
            deflateCopy deflateCount deflateParams deflateSetDictionary)
  if(NOT syms MATCHES "[0-9a-f]+ T ${sym}\n")
    message(FATAL_ERROR "${PROGRAM} does not export ${sym}")
  endif()
endforeach()
message(STATUS "${PROGRAM} exports our deflate")
