# The updater's build settings: the whole address of the update manifest and the
# minisign public key that verifies every downloaded update. Both are the maker's
# and empty by default; the program then has no updater. Given, they are checked
# here, at configure time, so a build can never carry an address the updater would
# refuse or a key it cannot read: a typo in either would otherwise surface only
# when a member's update fails.
#
# Standalone on purpose: the configure tests include this file into a tiny project.

# The manifest of this platform's builds on the maker's download host.
set(TOVALUNE_UPDATE_MANIFEST_PATH "/app/update/linux.json")

# A minisign public-key file, as `minisign -G` writes it, is two lines: a comment
# ("untrusted comment: minisign public key <key id>") and the key in base64 (56
# characters and a line break) of 42 bytes: the algorithm "Ed", the 8-byte key id
# and the 32-byte Ed25519 key. The key id in the comment is hexadecimal without
# leading zeros, so the file is 113 bytes (152 characters of base64) for most
# keys but 112 bytes for one in 16 (also 152 characters) and 111 for one in 256
# (148 characters). Any such file is taken: the comment is not part of the key,
# and refusing one maker's key in 256 would be a fault.
set(_tovalune_minisign_file_min_base64 80)
set(_tovalune_minisign_file_max_base64 344)

# Decodes `text`, which must be plain base64 (a multiple of 4 characters, "="
# padding only at the end), into `out_var`. Only text is expected inside (the
# key file): any byte but a line break or printable ASCII sets `out_var` to
# "NOTTEXT". CMake has no base64 of its own, and a tool outside the build's
# packages is not worth a check of some 150 characters.
function(_tovalune_base64_text text out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${text}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    set(quad_bits 0)
    set(pad 0)
    foreach(k RANGE 3)
      math(EXPR at "${i} + ${k}")
      string(SUBSTRING "${text}" ${at} 1 c)
      if(c STREQUAL "=")
        set(v 0)
        math(EXPR pad "${pad} + 1")
      else()
        string(FIND "${alphabet}" "${c}" v)
      endif()
      math(EXPR quad_bits "(${quad_bits} << 6) | ${v}")
    endforeach()
    math(EXPR keep "3 - ${pad}")
    foreach(k RANGE 1 ${keep})
      math(EXPR byte "(${quad_bits} >> (8 * (3 - ${k}))) & 255")
      if(NOT (byte EQUAL 10 OR (byte GREATER_EQUAL 32 AND byte LESS 127)))
        set(${out_var} "NOTTEXT" PARENT_SCOPE)
        return()
      endif()
      string(ASCII ${byte} ch)
      string(APPEND result "${ch}")
    endforeach()
    math(EXPR i "${i} + 4")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

# Checks the two settings; stops the configure step with a message that names the
# setting and what is wrong. Both empty is valid (no updater).
function(tovalune_check_update_settings endpoint pubkey)
  if(endpoint STREQUAL "" AND pubkey STREQUAL "")
    return()
  endif()
  if(pubkey STREQUAL "")
    message(FATAL_ERROR "TOVALUNE_UPDATE_ENDPOINT is set but TOVALUNE_UPDATE_PUBKEY is empty: "
                        "an updater needs both the manifest address and the minisign public key")
  endif()
  if(endpoint STREQUAL "")
    message(FATAL_ERROR "TOVALUNE_UPDATE_PUBKEY is set but TOVALUNE_UPDATE_ENDPOINT is empty: "
                        "an updater needs both the manifest address and the minisign public key")
  endif()

  if(NOT endpoint MATCHES "^https://")
    message(FATAL_ERROR "TOVALUNE_UPDATE_ENDPOINT \"${endpoint}\" is not an https:// address: "
                        "updates are fetched over HTTPS only")
  endif()
  # A host name (with an optional port) and exactly the manifest's path: no user
  # part, query or fragment, which the updater would carry along unseen.
  if(NOT endpoint MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/")
    message(FATAL_ERROR "TOVALUNE_UPDATE_ENDPOINT \"${endpoint}\" has no plain host name after https://")
  endif()
  string(REGEX MATCH "^https://[A-Za-z0-9.-]+(:[0-9]+)?(.*)$" unused "${endpoint}")
  set(path "${CMAKE_MATCH_2}")
  if(NOT path STREQUAL TOVALUNE_UPDATE_MANIFEST_PATH)
    message(FATAL_ERROR "TOVALUNE_UPDATE_ENDPOINT \"${endpoint}\" must have the path "
                        "\"${TOVALUNE_UPDATE_MANIFEST_PATH}\" (the Linux update manifest), not \"${path}\"")
  endif()

  # Plain base64 as `base64 -w0` writes it: a multiple of 4 characters, padding
  # only at the end; the bounds leave room for the comment line and no more.
  string(LENGTH "${pubkey}" key_length)
  math(EXPR key_length_rest "${key_length} % 4")
  if(NOT key_length_rest EQUAL 0
     OR key_length LESS _tovalune_minisign_file_min_base64
     OR key_length GREATER _tovalune_minisign_file_max_base64
     OR NOT pubkey MATCHES "^[A-Za-z0-9+/]+=?=?$")
    message(FATAL_ERROR "TOVALUNE_UPDATE_PUBKEY must be the base64 text of a minisign public-key file "
                        "(base64 -w0 of what minisign -G writes: 152 characters for most keys); "
                        "it has ${key_length} characters")
  endif()
  _tovalune_base64_text("${pubkey}" file_text)
  # The comment line, then the key line: exactly 56 characters and a line break,
  # whose "RW" and third character spell the algorithm bytes "Ed".
  if(NOT file_text MATCHES "^untrusted comment: [^\n]*\nRW[QRST][A-Za-z0-9+/]+\n$")
    message(FATAL_ERROR "TOVALUNE_UPDATE_PUBKEY is base64 but not of a minisign public-key file "
                        "(a comment line, then an Ed25519 key line)")
  endif()
  # (string(REGEX REPLACE) would apply "^" again after each match: cut by hand.)
  string(LENGTH "${file_text}" file_length)
  string(FIND "${file_text}" "\n" first_break)
  math(EXPR key_line_length "${file_length} - ${first_break} - 1")
  if(NOT key_line_length EQUAL 57)
    message(FATAL_ERROR "TOVALUNE_UPDATE_PUBKEY is base64 but not of a minisign public-key file "
                        "(its key line is not one Ed25519 key)")
  endif()
endfunction()
