# The page's font built again, in another folder, time zone, locale and hash
# seed, must be the same bytes as the build's: the font and its report.
#   cmake -DPYTHON= -DTOOL= -DPCF2BDF= -DWQY= -DF12= -DH12= -DDATE= -DOUT=
#         -DFONT= -DDOTS= -P reproducible.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${DATE} TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 PYTHONHASHSEED=12345
          ${PYTHON} -I -B ${TOOL}/build_font.py --pcf2bdf ${PCF2BDF} --wqy ${WQY} --f12 ${F12} --h12 ${H12}
          --drawn ${TOOL}/drawn.txt --samples ${TOOL}/samples.json
          --out ${OUT}/Cubic_11.woff2 --dots ${OUT}/Cubic_11.dots.json
  WORKING_DIRECTORY ${OUT}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the second build of the font failed (${built})")
endif()
foreach(pair "${FONT}|Cubic_11.woff2" "${DOTS}|Cubic_11.dots.json")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 first)
  list(GET pair 1 name)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${OUT}/${name} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "two builds of the font differ: ${first} and ${OUT}/${name}")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUT})
message(STATUS "two builds of the font are byte-identical")
