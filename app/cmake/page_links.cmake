# The page's outside links: the build setting TOVALUNE_PAGE_LINKS names a JSON
# file of the maker's addresses (never committed; app/page-links.example.json
# shows the shape):
#
#   {"site": "https://…", "listen_page": "https://…", "discord": "https://…",
#    "threads": "https://…", "instagram": "https://…", "support_mail": "help@…"}
#
# Every key is optional; the shell hands them to the page in app_info, and a
# link that is absent hides what would use it. Checked here, at configure
# time, so a typo cannot become an address the page opens: each address is
# https with a plain host (no user part, no port, no query), the mail a bare
# address. Standalone: the configure tests include it into a tiny project.

set(_tovalune_link_keys discord instagram listen_page site support_mail threads)

# tovalune_page_links_json(<file or empty> <out_var>)
#
# Sets <out_var> to the links as compact JSON with sorted keys (empty without
# a file). Stops the configure step with a message naming the key at fault.
function(tovalune_page_links_json file out_var)
  if(file STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  set(what "TOVALUNE_PAGE_LINKS (${file})")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  file(READ "${file}" json)
  string(JSON type ERROR_VARIABLE parse_error TYPE "${json}")
  if(parse_error)
    message(FATAL_ERROR "${what} is not valid JSON: ${parse_error}")
  endif()
  if(NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "${what}: must be an object of links, not ${type}")
  endif()
  string(JSON count LENGTH "${json}")
  set(found "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${json}" ${i})
      if(NOT key IN_LIST _tovalune_link_keys)
        list(JOIN _tovalune_link_keys ", " known)
        message(FATAL_ERROR "${what}: unknown link \"${key}\" (known: ${known})")
      endif()
      list(APPEND found ${key})
    endforeach()
  endif()
  set(members "")
  foreach(key IN LISTS _tovalune_link_keys)
    if(NOT key IN_LIST found)
      continue()
    endif()
    string(JSON value_type TYPE "${json}" ${key})
    if(NOT value_type STREQUAL "STRING")
      message(FATAL_ERROR "${what}: \"${key}\" must be a text, not ${value_type}")
    endif()
    string(JSON value GET "${json}" ${key})
    if(key STREQUAL "support_mail")
      if(NOT value MATCHES "^[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
        message(FATAL_ERROR "${what}: \"support_mail\" must be a bare mail address (name@host), not \"${value}\"")
      endif()
    elseif(NOT value MATCHES "^https://[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*(/[A-Za-z0-9._~%@/-]*)?$")
      message(FATAL_ERROR
        "${what}: \"${key}\" must be an https:// address with a plain host and no user part, port or query, not \"${value}\"")
    endif()
    list(APPEND members "\"${key}\":\"${value}\"")
  endforeach()
  list(JOIN members "," members)
  set(${out_var} "{${members}}" PARENT_SCOPE)
endfunction()

# tovalune_generate_page_links(<out_file> <function> <file or empty>)
#
# Writes a source defining `std::string_view tova::app::<function>()`: the
# links' JSON text, or empty.
function(tovalune_generate_page_links out_file function file)
  if(NOT file STREQUAL "")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endif()
  tovalune_page_links_json("${file}" links)
  set(source "${file}")
  if(source STREQUAL "")
    set(source "none")
  endif()
  set(text "// Generated from ${source} by app/cmake/page_links.cmake.\n")
  string(APPEND text "#include <string_view>\n\nnamespace tova::app {\n\n")
  string(APPEND text "std::string_view ${function}() { return R\"json(${links})json\"; }\n\n}  // namespace tova::app\n")
  # Rewritten only when it changed, so an unchanged setting rebuilds nothing.
  file(WRITE ${out_file}.new "${text}")
  file(COPY_FILE ${out_file}.new ${out_file} ONLY_IF_DIFFERENT)
endfunction()
