# cmake -DCMAKE_COMMAND=... -DPROJECT_DIR=... -DTOVALUNE_APP_CMAKE_DIR=... -P minisign_case.cmake
#
# The configure test with a real key: minisign makes a key pair in a private
# temporary folder, and the tiny project must accept its public-key file in base64
# with a valid endpoint. Without minisign the test is skipped (it fails where CI
# is set: a green CI run has really used minisign).
find_program(MINISIGN minisign)
find_program(BASE64 base64)
if(NOT MINISIGN OR NOT BASE64)
  if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
    message(FATAL_ERROR "minisign or base64 is missing, and CI is set")
  endif()
  message(STATUS "SKIPPED: minisign or base64 is missing")
  return()
endif()
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${MINISIGN} -G -W -p ${dir}/key.pub -s ${dir}/key.sec
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${BASE64} -w0 ${dir}/key.pub OUTPUT_VARIABLE key COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${dir}/build -DTOVALUNE_APP_CMAKE_DIR=${TOVALUNE_APP_CMAKE_DIR}
          -DENDPOINT=https://dl.example.com/app/update/linux.json -DPUBKEY=${key}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${dir})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a real minisign key was refused:\n${out}${err}")
endif()
message(STATUS "real minisign key accepted")
