# Build steps of the desktop program that turn checked-in data into code: the
# application context from app/tovalune.conf.json, the window icon from its PNG,
# and tables of embedded page files. The host tools they run (icon_rgba,
# embed_assets) are built first by the same build.

include(${CMAKE_CURRENT_LIST_DIR}/update_settings.cmake)

# `value` as the inside of a C++ string literal. Text from the configuration is
# UTF-8 and written as is; quotes and backslashes are escaped, and a control
# character (which no setting has a use for) stops the configure step.
function(_tovalune_cxx_text value out_var what)
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  if(value MATCHES "[${first_control}-${last_control}${delete}]")
    message(FATAL_ERROR "${what}: control characters are not allowed in \"${value}\"")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# Reads one member of the configuration's JSON into `out_var`, checking its JSON
# type (STRING, NUMBER, BOOLEAN, ARRAY, OBJECT). `path` is a list of keys.
function(_tovalune_conf_get json type out_var)
  set(path ${ARGN})
  string(JSON found_type ERROR_VARIABLE error TYPE "${json}" ${path})
  list(JOIN path "." name)
  if(error)
    message(FATAL_ERROR "${_tovalune_conf_file}: \"${name}\" is missing")
  endif()
  if(NOT found_type STREQUAL type)
    message(FATAL_ERROR "${_tovalune_conf_file}: \"${name}\" must be of type ${type}, not ${found_type}")
  endif()
  string(JSON value GET "${json}" ${path})
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# Stops the configure step when the object at `path` (a list of keys, empty for
# the top level) has a member not in `known`: a setting the build does not know
# (a misspelt key, a setting of another web-view host) would otherwise be ignored
# without a word.
function(_tovalune_conf_known_members json known)
  set(path ${ARGN})
  string(JSON count LENGTH "${json}" ${path})
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON member MEMBER "${json}" ${path} ${i})
    if(NOT member IN_LIST known)
      list(JOIN path "." where)
      if(where STREQUAL "")
        set(where "the top level")
      endif()
      message(FATAL_ERROR "${_tovalune_conf_file}: unknown setting \"${member}\" in ${where}")
    endif()
  endforeach()
endfunction()

# A positive whole number of pixels.
function(_tovalune_conf_pixels json out_var)
  _tovalune_conf_get("${json}" NUMBER value ${ARGN})
  list(JOIN ARGN "." name)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 16384)
    message(FATAL_ERROR "${_tovalune_conf_file}: \"${name}\" must be a whole number of pixels from 1 to 16384")
  endif()
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

# A JSON boolean as C++ ("true"/"false"); CMake reads them as ON and OFF.
function(_tovalune_conf_flag json out_var)
  _tovalune_conf_get("${json}" BOOLEAN value ${ARGN})
  if(value)
    set(${out_var} "true" PARENT_SCOPE)
  else()
    set(${out_var} "false" PARENT_SCOPE)
  endif()
endfunction()

# A text member, escaped for a C++ literal.
function(_tovalune_conf_text json out_var)
  _tovalune_conf_get("${json}" STRING value ${ARGN})
  list(JOIN ARGN "." name)
  _tovalune_cxx_text("${value}" escaped "${_tovalune_conf_file}: \"${name}\"")
  set(${out_var} "${escaped}" PARENT_SCOPE)
endfunction()

# tovalune_read_app_config(<json file> <folder its icon paths start from>)
#
# Reads and checks the configuration, setting the CONTEXT_* values of the
# generated source (escaped for C++) and `window_icon` in the caller's scope (a
# macro for that reason). A configuration that is not valid JSON, lacks a
# setting, has one of the wrong type or out of range, or has one the build does
# not know stops the configure step with a message naming it.
macro(tovalune_read_app_config conf_file icon_dir)
  set(_tovalune_conf_file ${conf_file})
  file(READ ${conf_file} json)
  string(JSON unused ERROR_VARIABLE parse_error TYPE "${json}")
  if(parse_error)
    message(FATAL_ERROR "${conf_file} is not valid JSON: ${parse_error}")
  endif()

  _tovalune_conf_get("${json}" OBJECT unused)
  _tovalune_conf_known_members("${json}" "product_name;version;identifier;internal_name;description;origin;platform;min_webkit_version;window;icons;window_icon;capability")
  _tovalune_conf_get("${json}" OBJECT unused window)
  _tovalune_conf_known_members("${json}" "label;url;title;width;height;min_width;min_height;resizable;maximizable;decorated;background;developer_tools" window)
  _tovalune_conf_get("${json}" OBJECT unused capability)
  _tovalune_conf_known_members("${json}" "window;origin;granted" capability)

  _tovalune_conf_text("${json}" CONTEXT_PRODUCT_NAME product_name)
  _tovalune_conf_text("${json}" CONTEXT_VERSION version)
  if(NOT CONTEXT_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "${conf_file}: \"version\" must be a semantic version (major.minor.patch), not \"${CONTEXT_VERSION}\"")
  endif()
  _tovalune_conf_text("${json}" CONTEXT_IDENTIFIER identifier)
  _tovalune_conf_text("${json}" CONTEXT_INTERNAL_NAME internal_name)
  if(NOT CONTEXT_INTERNAL_NAME MATCHES "^[a-z][a-z0-9_-]*$")
    message(FATAL_ERROR "${conf_file}: \"internal_name\" is the executable's name: lower-case letters, digits, - and _")
  endif()
  _tovalune_conf_text("${json}" CONTEXT_DESCRIPTION description)
  _tovalune_conf_text("${json}" CONTEXT_PLATFORM platform)
  _tovalune_conf_text("${json}" CONTEXT_MIN_WEBKIT min_webkit_version)
  if(NOT CONTEXT_MIN_WEBKIT MATCHES "^[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${conf_file}: \"min_webkit_version\" must be major.minor, not \"${CONTEXT_MIN_WEBKIT}\"")
  endif()

  # One exact scheme and host, no path: the bridge's origin check and the
  # scheme's host check compare against it.
  _tovalune_conf_text("${json}" CONTEXT_ORIGIN origin)
  if(NOT CONTEXT_ORIGIN MATCHES "^([a-z][a-z0-9+.-]*)://([a-z0-9.-]+)$")
    message(FATAL_ERROR "${conf_file}: \"origin\" must be scheme://host, lower case, nothing after the host")
  endif()
  set(CONTEXT_SCHEME ${CMAKE_MATCH_1})
  set(CONTEXT_HOST ${CMAKE_MATCH_2})
  if(CONTEXT_SCHEME MATCHES "^(http|https|file|ftp|ws|wss|data|blob|about|javascript)$")
    message(FATAL_ERROR "${conf_file}: \"origin\" needs a scheme of the app's own, not ${CONTEXT_SCHEME}")
  endif()

  _tovalune_conf_text("${json}" CONTEXT_WINDOW_LABEL window label)
  _tovalune_conf_text("${json}" CONTEXT_WINDOW_URL window url)
  if(NOT CONTEXT_WINDOW_URL MATCHES "^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$" OR CONTEXT_WINDOW_URL MATCHES "(^|/)\\.\\.?(/|$)")
    message(FATAL_ERROR "${conf_file}: \"window.url\" must be a plain relative path of the app's files")
  endif()
  set(CONTEXT_START_URL "${CONTEXT_ORIGIN}/${CONTEXT_WINDOW_URL}")
  _tovalune_conf_text("${json}" CONTEXT_WINDOW_TITLE window title)
  _tovalune_conf_pixels("${json}" CONTEXT_WINDOW_WIDTH window width)
  _tovalune_conf_pixels("${json}" CONTEXT_WINDOW_HEIGHT window height)
  _tovalune_conf_pixels("${json}" CONTEXT_WINDOW_MIN_WIDTH window min_width)
  _tovalune_conf_pixels("${json}" CONTEXT_WINDOW_MIN_HEIGHT window min_height)
  if(CONTEXT_WINDOW_MIN_WIDTH GREATER CONTEXT_WINDOW_WIDTH OR CONTEXT_WINDOW_MIN_HEIGHT GREATER CONTEXT_WINDOW_HEIGHT)
    message(FATAL_ERROR "${conf_file}: the window's minimum size is larger than its size")
  endif()
  _tovalune_conf_flag("${json}" CONTEXT_WINDOW_RESIZABLE window resizable)
  _tovalune_conf_flag("${json}" CONTEXT_WINDOW_MAXIMIZABLE window maximizable)
  _tovalune_conf_flag("${json}" CONTEXT_WINDOW_DECORATED window decorated)
  _tovalune_conf_flag("${json}" CONTEXT_WINDOW_DEVTOOLS window developer_tools)
  _tovalune_conf_get("${json}" STRING background window background)
  if(NOT background MATCHES "^#([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])([0-9a-f][0-9a-f])$")
    message(FATAL_ERROR "${conf_file}: \"window.background\" must be #rrggbbaa in lower-case hex, not \"${background}\"")
  endif()
  set(CONTEXT_WINDOW_BACKGROUND "")
  foreach(i 1 2 3 4)
    math(EXPR channel "0x${CMAKE_MATCH_${i}}" OUTPUT_FORMAT DECIMAL)
    list(APPEND CONTEXT_WINDOW_BACKGROUND ${channel})
  endforeach()
  list(JOIN CONTEXT_WINDOW_BACKGROUND ", " CONTEXT_WINDOW_BACKGROUND)

  # The packaged icons: each must exist beside the configuration.
  _tovalune_conf_get("${json}" ARRAY unused icons)
  string(JSON CONTEXT_ICON_COUNT LENGTH "${json}" icons)
  if(CONTEXT_ICON_COUNT EQUAL 0)
    message(FATAL_ERROR "${conf_file}: \"icons\" lists no icon")
  endif()
  set(icons "")
  math(EXPR last "${CONTEXT_ICON_COUNT} - 1")
  foreach(i RANGE ${last})
    _tovalune_conf_text("${json}" icon icons ${i})
    if(NOT EXISTS ${icon_dir}/${icon})
      message(FATAL_ERROR "${conf_file}: the icon \"${icon}\" is not in ${icon_dir}")
    endif()
    list(APPEND icons "\"${icon}\"")
  endforeach()
  list(JOIN icons ", " CONTEXT_ICONS)
  _tovalune_conf_get("${json}" STRING window_icon window_icon)
  if(NOT EXISTS ${icon_dir}/${window_icon})
    message(FATAL_ERROR "${conf_file}: the window icon \"${window_icon}\" is not in ${icon_dir}")
  endif()

  # The page's rights.
  _tovalune_conf_text("${json}" CONTEXT_CAPABILITY_WINDOW capability window)
  _tovalune_conf_text("${json}" CONTEXT_CAPABILITY_ORIGIN capability origin)
  if(NOT CONTEXT_CAPABILITY_WINDOW STREQUAL CONTEXT_WINDOW_LABEL)
    message(FATAL_ERROR "${conf_file}: \"capability.window\" must be the window's label \"${CONTEXT_WINDOW_LABEL}\"")
  endif()
  if(NOT CONTEXT_CAPABILITY_ORIGIN STREQUAL CONTEXT_ORIGIN)
    message(FATAL_ERROR "${conf_file}: \"capability.origin\" must be the app's origin \"${CONTEXT_ORIGIN}\"")
  endif()
  _tovalune_conf_get("${json}" ARRAY unused capability granted)
  string(JSON CONTEXT_GRANTED_COUNT LENGTH "${json}" capability granted)
  set(granted "")
  if(CONTEXT_GRANTED_COUNT GREATER 0)
    math(EXPR last "${CONTEXT_GRANTED_COUNT} - 1")
    foreach(i RANGE ${last})
      _tovalune_conf_get("${json}" STRING operation capability granted ${i})
      if(NOT operation MATCHES "^(invoke|event_listen|event_unlisten|clipboard_write_text)$")
        message(FATAL_ERROR "${conf_file}: \"${operation}\" is not a host operation the page can be granted "
                            "(invoke, event_listen, event_unlisten, clipboard_write_text)")
      endif()
      list(APPEND granted "HostOperation::${operation}")
    endforeach()
  endif()
  list(JOIN granted ", " CONTEXT_GRANTED)
endmacro()

# tovalune_generate_context(<target> CONFIG <json file> ICON_TOOL <target>)
#
# A static library <target> with generate_context() (app/src/context/context.h)
# over the values of the configuration file, the updater's build settings
# (TOVALUNE_UPDATE_ENDPOINT, TOVALUNE_UPDATE_PUBKEY) and the window icon named by
# the file, which ICON_TOOL turns into RGBA bytes at build time. A configuration
# that is incomplete or out of range stops the configure step; editing the file
# configures again.
function(tovalune_generate_context target)
  cmake_parse_arguments(ARG "" "CONFIG;ICON_TOOL" "" ${ARGN})
  set(conf_file ${ARG_CONFIG})
  get_filename_component(conf_dir ${conf_file} DIRECTORY)
  get_filename_component(CONTEXT_CONFIG_NAME ${conf_file} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${conf_file})
  tovalune_read_app_config(${conf_file} ${conf_dir})

  # The updater: the maker's settings, checked before they are built in.
  set(TOVALUNE_UPDATE_ENDPOINT "" CACHE STRING
      "The update manifest's whole address (https://HOST/app/update/linux.json); empty: no updater")
  set(TOVALUNE_UPDATE_PUBKEY "" CACHE STRING
      "The minisign public-key file in base64 (base64 -w0 minisign.pub); empty: no updater")
  tovalune_check_update_settings("${TOVALUNE_UPDATE_ENDPOINT}" "${TOVALUNE_UPDATE_PUBKEY}")
  set(CONTEXT_UPDATE_ENDPOINT "${TOVALUNE_UPDATE_ENDPOINT}")
  set(CONTEXT_UPDATE_PUBKEY "${TOVALUNE_UPDATE_PUBKEY}")

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  configure_file(${PROJECT_SOURCE_DIR}/app/src/context/context_data.cpp.in ${out_dir}/context_data.cpp @ONLY)
  add_custom_command(
    OUTPUT ${out_dir}/window_icon.cpp
    COMMAND ${ARG_ICON_TOOL} ${conf_dir}/${window_icon} ${out_dir}/window_icon.cpp
    DEPENDS ${ARG_ICON_TOOL} ${conf_dir}/${window_icon}
    COMMENT "Window icon from ${window_icon}"
    VERBATIM)
  tovalune_library(${target}
    SOURCES ${PROJECT_SOURCE_DIR}/app/src/context/context.cpp ${out_dir}/context_data.cpp ${out_dir}/window_icon.cpp)
endfunction()

# tovalune_embed_assets(<target> FUNCTION <name> KEYS <key> <source> ...)
#
# A static library <target> that defines `const tova::app::AssetTable&
# tova::app::<name>()` (app/src/assets/asset_table.h): each key ("/app/" and the
# file's path in app/ui) with its source file Brotli-compressed at build time,
# sorted by key. A source is a file of the tree or the output of another build
# step. A key that is not of the app's files, a key given twice or a missing
# source stops the build; a source of the tree that is missing stops the
# configure step already. An empty KEYS list gives an empty table.
function(tovalune_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION" "KEYS" ${ARGN})
  if(NOT ARG_FUNCTION MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "tovalune_embed_assets(${target}): FUNCTION must name a C++ function")
  endif()
  list(LENGTH ARG_KEYS count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "tovalune_embed_assets(${target}): KEYS takes pairs of a key and its source file")
  endif()
  set(list_lines "")
  set(sources "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET ARG_KEYS ${i} key)
      list(GET ARG_KEYS ${j} source)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      endif()
      get_source_file_property(generated ${source} GENERATED)
      if(NOT generated AND NOT EXISTS ${source})
        message(FATAL_ERROR "tovalune_embed_assets(${target}): the file of \"${key}\" is missing: ${source}")
      endif()
      string(APPEND list_lines "${key}\t${source}\n")
      list(APPEND sources ${source})
    endforeach()
  endif()
  math(EXPR entries "${count} / 2")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(WRITE ${out_dir}/assets.list.new "${list_lines}")
  # Rewritten only when it changed, so an unchanged list rebuilds nothing.
  file(COPY_FILE ${out_dir}/assets.list.new ${out_dir}/assets.list ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out_dir}/assets.cpp
    COMMAND embed_assets ${out_dir}/assets.list ${ARG_FUNCTION} ${out_dir}/assets.cpp
    DEPENDS embed_assets ${out_dir}/assets.list ${sources}
    COMMENT "Embedding ${target} (${entries} files)"
    VERBATIM)
  tovalune_library(${target} SOURCES ${out_dir}/assets.cpp DEPS tovalune_app_assets)
endfunction()
