# Configure-time checks of the updater's settings, as CTest cases: each configures
# the tiny project beside this file, which includes the same module as the
# program's build, and must stop with its message (or be accepted).
set(_configure_project ${CMAKE_CURRENT_LIST_DIR})
set(_configure_endpoint https://dl.example.com/app/update/linux.json)
# A well-formed file's base64 with one character cut: 151 characters.
set(_configure_key_151 "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUVBQUYzNEY4NDE3RTFGMgpSV1R5NFJlRVQvT3FubXFLb3hiVTZpNUhPTVNNWTE0L1hRRld4Y1VhVmVjcERBcG9KUVIwM3NLbAo")
# 113 bytes of "a": valid base64 of the right length, but no key file.
set(_configure_key_not_minisign "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=")
# The right shape, but the key line's algorithm is not "Ed" ("RWx" is "Ek...").
set(_configure_key_not_ed "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUVBQUYzNEY4NDE3RTFGMgpSV3h5NFJlRVQvT3FubXFLb3hiVTZpNUhPTVNNWTE0L1hRRld4Y1VhVmVjcERBcG9KUVIwM3NLbAo=")

function(_app_configure_test name endpoint pubkey expected)
  add_test(NAME app_configure_${name}
           COMMAND ${CMAKE_COMMAND} -S ${_configure_project} -B ${CMAKE_CURRENT_BINARY_DIR}/configure_tests/${name}
                   -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake
                   "-DENDPOINT=${endpoint}" "-DPUBKEY=${pubkey}")
  # The outcome is the message alone: a refusal exits non-zero by design. CMake
  # wraps long messages, so any space may be a line break.
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(app_configure_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
endfunction()

_app_configure_test(http_endpoint http://dl.example.com/app/update/linux.json "${_configure_key_not_minisign}"
                    "is not an https:// address")
_app_configure_test(other_path https://dl.example.com/app/update/darwin.json "${_configure_key_not_minisign}"
                    "must have the path \"/app/update/linux.json\"")
_app_configure_test(endpoint_without_key ${_configure_endpoint} ""
                    "TOVALUNE_UPDATE_PUBKEY is empty")
_app_configure_test(key_without_endpoint "" "${_configure_key_not_minisign}"
                    "TOVALUNE_UPDATE_ENDPOINT is empty")
_app_configure_test(key_151_characters ${_configure_endpoint} "${_configure_key_151}"
                    "it has 151 characters")
_app_configure_test(key_not_minisign ${_configure_endpoint} "${_configure_key_not_minisign}"
                    "is base64 but not of a minisign public-key file")
_app_configure_test(key_not_ed25519 ${_configure_endpoint} "${_configure_key_not_ed}"
                    "is base64 but not of a minisign public-key file")
_app_configure_test(no_updater "" "" "update settings accepted")

add_test(NAME app_configure_real_minisign_key
         COMMAND ${CMAKE_COMMAND} -DPROJECT_DIR=${_configure_project}
                 -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake
                 -P ${_configure_project}/minisign_case.cmake)
set_tests_properties(app_configure_real_minisign_key PROPERTIES
                     PASS_REGULAR_EXPRESSION "real minisign key accepted"
                     SKIP_REGULAR_EXPRESSION "SKIPPED: minisign" TIMEOUT 60)
