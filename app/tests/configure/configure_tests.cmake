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
# minisign writes the key id without leading zeros: a key file of 112 bytes (one
# key in 16) or 111 bytes (one in 256, 148 characters) is a real key too.
_app_configure_test(key_112_bytes ${_configure_endpoint}
                    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkY0MDc0MDREMkEyQjEwClJXUVFLeXBOUUFmMEF1V3dYOGZma0pkajdraUUra3BUNzVNNm5zOVptR1Q5SUVHbjlCYXBaNEdxCg=="
                    "update settings accepted")
_app_configure_test(key_111_bytes ${_configure_endpoint}
                    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUM2QjY3Q0QwODEzNzEKUldRWk40SFFmTGJHQmJJL0lKcVF4UTFMdGpWOWNkL2M4eTdUMDZDOHlwdEtTOWl0cEMxYXFidjgK"
                    "update settings accepted")

add_test(NAME app_configure_real_minisign_key
         COMMAND ${CMAKE_COMMAND} -DPROJECT_DIR=${_configure_project}
                 -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake
                 -P ${_configure_project}/minisign_case.cmake)
set_tests_properties(app_configure_real_minisign_key PROPERTIES
                     PASS_REGULAR_EXPRESSION "real minisign key accepted"
                     SKIP_REGULAR_EXPRESSION "SKIPPED: minisign" TIMEOUT 60)

# The program's configuration file, read by the same module with one change
# each: a setting that is wrong stops the configure step with its name.
function(_app_config_test name expected)
  add_test(NAME app_configure_config_${name}
           COMMAND ${CMAKE_COMMAND} -S ${_configure_project}/context
                   -B ${CMAKE_CURRENT_BINARY_DIR}/configure_tests/config_${name}
                   -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake
                   -DCONFIG=${PROJECT_SOURCE_DIR}/app/tovalune.conf.json ${ARGN})
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(app_configure_config_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
endfunction()

_app_config_test(as_checked_in "configuration accepted: tovalune://localhost/app/index.html")
_app_config_test(unknown_setting "unknown setting \"max_width\" in window" -DSETTING=window.max_width -DSET_VALUE=2000)
_app_config_test(wrong_type "\"window.width\" must be of type NUMBER, not BOOLEAN" -DSETTING=window.width -DSET_VALUE=true)
_app_config_test(no_pixels "\"window.height\" must be a whole number of pixels" -DSETTING=window.height -DSET_VALUE=0)
_app_config_test(minimum_above_size "minimum size is larger than its size" -DSETTING=window.min_width -DSET_VALUE=1200)
_app_config_test(missing_setting "\"window.title\" is missing" -DSETTING=window.title -DREMOVE=1)
_app_config_test(not_json "is not valid JSON" -DTRUNCATE=100)
_app_config_test(colour "\"window.background\" must be #rrggbbaa" -DSETTING=window.background "-DSET_TEXT=#ECE6D6")
_app_config_test(web_origin "needs a scheme of the app's own" -DSETTING=origin -DSET_TEXT=https://localhost)
_app_config_test(rights_elsewhere "\"capability.origin\" must be the app's origin"
                 -DSETTING=capability.origin -DSET_TEXT=tovalune://otherhost)
_app_config_test(ungrantable "\"dialog_open\" is not a host operation" -DSETTING=capability.granted.0 -DSET_TEXT=dialog_open)
_app_config_test(missing_icon "the icon \"icons/missing.png\" is not in" -DSETTING=icons.1 -DSET_TEXT=icons/missing.png)

# The YouTube tool table (TOVALUNE_YOUTUBE_TOOLS): a table that is not the two
# well-formed rows stops the configure step; none is a build without YouTube.
set(_youtube_tables ${_configure_project}/youtube)
function(_app_youtube_tools_test name table expected)
  add_test(NAME app_configure_youtube_${name}
           COMMAND ${CMAKE_COMMAND} -S ${_youtube_tables} -B ${CMAKE_CURRENT_BINARY_DIR}/configure_tests/youtube_${name}
                   -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake "-DTOOLS=${table}")
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(app_configure_youtube_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
endfunction()
_app_youtube_tools_test(good ${_youtube_tables}/good.json
                        "youtube tools accepted: std::vector<YoutubeTool>{YoutubeTool{\"qjs\"")
_app_youtube_tools_test(none "" "youtube tools accepted: std::nullopt")
_app_youtube_tools_test(swapped ${_youtube_tables}/swapped.json "row 0 must be \"qjs\", not \"yt-dlp\"")
_app_youtube_tools_test(http ${_youtube_tables}/http.json "the url of \"qjs\" must be an https:// address")
_app_youtube_tools_test(digest_63 ${_youtube_tables}/digest_63.json "the sha256 of \"qjs\" must have 64 characters, not 63")
_app_youtube_tools_test(digest_upper ${_youtube_tables}/digest_upper.json "the sha256 of \"qjs\" must be lower-case hexadecimal")
_app_youtube_tools_test(size_0 ${_youtube_tables}/size_0.json "the size of \"qjs\" must be a whole number of bytes above 0")
_app_youtube_tools_test(one_row ${_youtube_tables}/one_row.json "must have exactly two rows")
_app_youtube_tools_test(not_json ${_youtube_tables}/not_json.json "is not valid JSON")
_app_youtube_tools_test(missing ${_youtube_tables}/absent.json "no such file")

# The page's links (TOVALUNE_PAGE_LINKS): anything but https addresses with a
# plain host and a bare mail address stops the configure step, naming the key.
set(_links_files ${_configure_project}/links)
function(_app_page_links_test name file expected)
  add_test(NAME app_configure_links_${name}
           COMMAND ${CMAKE_COMMAND} -S ${_links_files} -B ${CMAKE_CURRENT_BINARY_DIR}/configure_tests/links_${name}
                   -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake "-DLINKS=${file}")
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(app_configure_links_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
endfunction()
_app_page_links_test(example ${PROJECT_SOURCE_DIR}/app/page-links.example.json
  "page links accepted: {\"discord\":\"https://discord.example/invite/tovalune\",\"instagram\":\"https://instagram.example/tovalune\",\"listen_page\":\"https://listen.tovalune.example\",\"site\":\"https://tovalune.example\",\"support_mail\":\"help@tovalune.example\",\"threads\":\"https://threads.example/@tovalune\"}")
_app_page_links_test(none "" "page links accepted: --")
_app_page_links_test(http ${_links_files}/http.json "\"site\" must be an https:// address")
_app_page_links_test(user_part ${_links_files}/user_part.json "\"discord\" must be an https:// address with a plain host and no user part")
_app_page_links_test(port ${_links_files}/port.json "\"instagram\" must be an https:// address")
_app_page_links_test(site_query ${_links_files}/site_query.json "\"site\" must be an https:// address")
_app_page_links_test(mail_query ${_links_files}/mail_query.json "\"support_mail\" must be a bare mail address")
_app_page_links_test(mail_line_break ${_links_files}/mail_line_break.json "\"support_mail\" must be a bare mail address")
_app_page_links_test(mail_scheme ${_links_files}/mail_scheme.json "\"support_mail\" must be a bare mail address")
_app_page_links_test(unknown_key ${_links_files}/unknown_key.json "unknown link \"twitter\"")
_app_page_links_test(not_text ${_links_files}/not_text.json "\"threads\" must be a text, not NUMBER")
_app_page_links_test(not_object ${_links_files}/not_object.json "must be an object of links, not ARRAY")
_app_page_links_test(missing ${_links_files}/absent.json "no such file")

# What the page's font build needs: Debian's python3 with fontTools and
# brotli, named by their packages when missing.
function(_app_font_tools_test name lacks expected)
  add_test(NAME app_configure_font_${name}
           COMMAND ${CMAKE_COMMAND} -E env "FONT_PYTHON_LACKS=${lacks}"
                   ${CMAKE_COMMAND} -S ${_configure_project}/font
                   -B ${CMAKE_CURRENT_BINARY_DIR}/configure_tests/font_${name}
                   -DTOVALUNE_APP_CMAKE_DIR=${PROJECT_SOURCE_DIR}/app/cmake ${ARGN})
  string(REPLACE " " "[ \n]+" expected "${expected}")
  set_tests_properties(app_configure_font_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" TIMEOUT 60)
endfunction()
set(_font_lacking -DTOVALUNE_FONT_PYTHON=${_configure_project}/font/python_lacking.sh)
_app_font_tools_test(debian_python "" "font tools accepted")
_app_font_tools_test(without_fonttools_and_brotli "fontTools brotli" "missing: python3-fonttools python3-brotli"
                     ${_font_lacking})
_app_font_tools_test(without_brotli "brotli" "missing: python3-brotli\\." ${_font_lacking})
_app_font_tools_test(no_python "" "missing: python3 python3-fonttools python3-brotli"
                     -DTOVALUNE_FONT_PYTHON=/nonexistent/python3)
