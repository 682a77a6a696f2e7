# The YouTube tool table: the build setting TOVALUNE_YOUTUBE_TOOLS names a JSON
# file of the two rows the program downloads and runs, as the maker publishes
# them:
#
#   [{"name": "qjs", "url": "https://…", "sha256": "<64 lower-case hex>", "size": 1226984},
#    {"name": "yt-dlp", "url": "https://…", "sha256": "…", "size": 37180736}]
#
# The digests are what stands between a download and running it, so the file is
# checked here, at configure time: a malformed table stops the build rather than
# becoming a program that runs unchecked code. Without the setting (development,
# CI) the program is built without a table and without YouTube.
#
# Standalone on purpose: the configure tests include this file into a tiny project.

# tovalune_youtube_tools_rows(<file or empty> <out_var>)
#
# Sets <out_var> to the C++ initializer of the table: std::nullopt without a
# file, else the two rows. Stops the configure step with a message naming the
# fault.
function(tovalune_youtube_tools_rows file out_var)
  if(file STREQUAL "")
    set(${out_var} "std::nullopt" PARENT_SCOPE)
    return()
  endif()
  set(what "TOVALUNE_YOUTUBE_TOOLS (${file})")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  file(READ "${file}" json)
  string(JSON type ERROR_VARIABLE parse_error TYPE "${json}")
  if(parse_error)
    message(FATAL_ERROR "${what} is not valid JSON: ${parse_error}")
  endif()
  if(NOT type STREQUAL "ARRAY")
    message(FATAL_ERROR "${what}: must be an array of two rows, not ${type}")
  endif()
  string(JSON count LENGTH "${json}")
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${what}: must have exactly two rows (qjs, then yt-dlp), not ${count}")
  endif()
  set(names qjs yt-dlp)
  set(rows "")
  foreach(i 0 1)
    list(GET names ${i} want)
    string(JSON row_type TYPE "${json}" ${i})
    if(NOT row_type STREQUAL "OBJECT")
      message(FATAL_ERROR "${what}: row ${i} must be an object")
    endif()
    string(JSON members LENGTH "${json}" ${i})
    if(NOT members EQUAL 4)
      message(FATAL_ERROR "${what}: row ${i} must have exactly name, url, sha256 and size")
    endif()
    foreach(key name url sha256 size)
      string(JSON key_type ERROR_VARIABLE missing TYPE "${json}" ${i} ${key})
      if(missing)
        message(FATAL_ERROR "${what}: row ${i} lacks \"${key}\"")
      endif()
      string(JSON ${key} GET "${json}" ${i} ${key})
      if(key STREQUAL "size")
        if(NOT key_type STREQUAL "NUMBER")
          message(FATAL_ERROR "${what}: row ${i} \"size\" must be a number")
        endif()
      elseif(NOT key_type STREQUAL "STRING")
        message(FATAL_ERROR "${what}: row ${i} \"${key}\" must be a text")
      endif()
    endforeach()
    if(NOT name STREQUAL want)
      message(FATAL_ERROR "${what}: row ${i} must be \"${want}\", not \"${name}\" (the rows are qjs, then yt-dlp)")
    endif()
    if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/[!#-~]*$")
      message(FATAL_ERROR "${what}: the url of \"${name}\" must be an https:// address, not \"${url}\"")
    endif()
    if(NOT sha256 MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "${what}: the sha256 of \"${name}\" must be lower-case hexadecimal")
    endif()
    string(LENGTH "${sha256}" digits)
    if(NOT digits EQUAL 64)
      message(FATAL_ERROR "${what}: the sha256 of \"${name}\" must have 64 characters, not ${digits}")
    endif()
    if(NOT size MATCHES "^[1-9][0-9]*$" OR size MATCHES "^[0-9]{17,}$")
      message(FATAL_ERROR "${what}: the size of \"${name}\" must be a whole number of bytes above 0")
    endif()
    string(REPLACE "\\" "\\\\" url "${url}")
    string(REPLACE "\"" "\\\"" url "${url}")
    list(APPEND rows "YoutubeTool{\"${name}\", \"${url}\", \"${sha256}\", ${size}u}")
  endforeach()
  list(JOIN rows ", " rows)
  set(${out_var} "std::vector<YoutubeTool>{${rows}}" PARENT_SCOPE)
endfunction()

# tovalune_generate_youtube_tools(<out_file>)
#
# Writes the table's source from the build setting (a cache entry).
function(tovalune_generate_youtube_tools out_file)
  set(TOVALUNE_YOUTUBE_TOOLS "" CACHE FILEPATH
      "A JSON file of the two YouTube tool rows (name, url, sha256, size); empty: no YouTube")
  if(NOT TOVALUNE_YOUTUBE_TOOLS STREQUAL "")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVALUNE_YOUTUBE_TOOLS}")
  endif()
  tovalune_youtube_tools_rows("${TOVALUNE_YOUTUBE_TOOLS}" YOUTUBE_TOOLS_ROWS)
  set(YOUTUBE_TOOLS_SOURCE "${TOVALUNE_YOUTUBE_TOOLS}")
  if(YOUTUBE_TOOLS_SOURCE STREQUAL "")
    set(YOUTUBE_TOOLS_SOURCE "none")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/app/src/youtube/tools_data.cpp.in ${out_file} @ONLY)
endfunction()
