# The page's script: TypeScript in app/ui/src, type-checked (strict) and
# bundled into one minified UTF-8 script that the build embeds. The tools are
# app/ui's pinned development packages, which scripts/setup installs with
# `npm ci`; they run on the node that scripts/setup installs (Debian 12's 18.20).

set(TOVALUNE_PAGE_UI ${PROJECT_SOURCE_DIR}/app/ui)
find_program(TOVALUNE_NODE NAMES node nodejs REQUIRED)

# Every source of the page and of its tests: a change to any of them re-checks
# the types, and a change of the lock re-runs everything.
file(GLOB_RECURSE TOVALUNE_PAGE_SOURCES CONFIGURE_DEPENDS
  ${TOVALUNE_PAGE_UI}/src/*.ts ${TOVALUNE_PAGE_UI}/tests/*.ts ${TOVALUNE_PAGE_UI}/tools/*.ts)
set(TOVALUNE_PAGE_CONFIG
  ${TOVALUNE_PAGE_UI}/package.json ${TOVALUNE_PAGE_UI}/package-lock.json ${TOVALUNE_PAGE_UI}/tsconfig.json)

set(_page_tools_check ${CMAKE_CURRENT_LIST_DIR}/page_tools_check.cmake)
# esbuild's own executable (its install step puts the native binary in place of
# the JavaScript launcher where it can), so it runs without node.
set(_page_esbuild ${TOVALUNE_PAGE_UI}/node_modules/.bin/esbuild)

# One type check of the whole of app/ui (page, tests, tools), shared by every
# bundle below.
set(TOVALUNE_PAGE_TYPES_STAMP ${CMAKE_CURRENT_BINARY_DIR}/page/types.stamp)
add_custom_command(
  OUTPUT ${TOVALUNE_PAGE_TYPES_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI=${TOVALUNE_PAGE_UI} -P ${_page_tools_check}
  COMMAND ${TOVALUNE_NODE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
  COMMAND ${CMAKE_COMMAND} -E touch ${TOVALUNE_PAGE_TYPES_STAMP}
  DEPENDS ${TOVALUNE_PAGE_SOURCES} ${TOVALUNE_PAGE_CONFIG} ${_page_tools_check}
  WORKING_DIRECTORY ${TOVALUNE_PAGE_UI}
  COMMENT "Type-checking the page (tsc, strict)"
  VERBATIM)

# The decor data (the furniture records with their pictures as PNG data),
# drawn at build time by tools/gen-furniture.ts; every bundle finds it as
# "@tovalune/decor-data" (src/gfx/decor_data.d.ts declares its type, so the
# type check does not need it).
set(TOVALUNE_PAGE_DECOR ${CMAKE_CURRENT_BINARY_DIR}/ui/decor_data.js)
# The paper doll's art (face templates, hair pictures, tone art), drawn at
# build time by tools/gen-doll-art.ts; bundled as "@tovalune/doll-art"
# (src/doll/doll_art.d.ts declares its type).
set(TOVALUNE_PAGE_DOLL_ART ${CMAKE_CURRENT_BINARY_DIR}/ui/doll_art.js)
# The role icons (PNG data by instrument key), drawn at build time by
# tools/gen-role-icons.ts; bundled as "@tovalune/role-icons"
# (src/gfx/role_icons_data.d.ts declares its type).
set(TOVALUNE_PAGE_ROLE_ICONS ${CMAKE_CURRENT_BINARY_DIR}/ui/role_icons.js)
# The five instrument pictures, drawn at build time by tools/gen-instruments.ts;
# bundled as "@tovalune/instrument-art" (src/gfx/instrument_art.d.ts).
set(TOVALUNE_PAGE_INSTRUMENT_ART ${CMAKE_CURRENT_BINARY_DIR}/ui/instrument_art.js)

# tovalune_page_bundle(<output> ENTRY <file in app/ui>): one minified UTF-8
# IIFE for the web view (es2022), after the type check.
function(tovalune_page_bundle out)
  cmake_parse_arguments(ARG "" "ENTRY" "" ${ARGN})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${_page_esbuild} ${ARG_ENTRY} --bundle --minify --format=iife --target=es2022
            --charset=utf8 --legal-comments=none --log-level=warning
            --alias:@tovalune/decor-data=${TOVALUNE_PAGE_DECOR}
            --alias:@tovalune/doll-art=${TOVALUNE_PAGE_DOLL_ART}
            --alias:@tovalune/role-icons=${TOVALUNE_PAGE_ROLE_ICONS}
            --alias:@tovalune/instrument-art=${TOVALUNE_PAGE_INSTRUMENT_ART} --outfile=${out}
    DEPENDS ${TOVALUNE_PAGE_TYPES_STAMP} ${TOVALUNE_PAGE_SOURCES} ${TOVALUNE_PAGE_CONFIG} ${TOVALUNE_PAGE_DECOR}
            ${TOVALUNE_PAGE_DOLL_ART} ${TOVALUNE_PAGE_ROLE_ICONS} ${TOVALUNE_PAGE_INSTRUMENT_ART}
    WORKING_DIRECTORY ${TOVALUNE_PAGE_UI}
    COMMENT "Bundling ${ARG_ENTRY}"
    VERBATIM)
endfunction()

# tovalune_page_tool(<name> OUTPUT <file>... [ARGS <arg>...] [DEPENDS <file>...]):
# bundles app/ui/tools/<name>.ts for node 18 (once) and runs it in the build
# tree; the files it writes are named as OUTPUT and passed to it in ARGS.
function(tovalune_page_tool name)
  cmake_parse_arguments(ARG "" "" "OUTPUT;ARGS;DEPENDS" ${ARGN})
  set(tool ${CMAKE_CURRENT_BINARY_DIR}/page/tools/${name}.cjs)
  get_property(bundled GLOBAL PROPERTY tovalune_page_tool_${name})
  if(NOT bundled)
    set_property(GLOBAL PROPERTY tovalune_page_tool_${name} TRUE)
    add_custom_command(
      OUTPUT ${tool}
      COMMAND ${_page_esbuild} tools/${name}.ts --bundle --platform=node --target=node18
              --format=cjs --log-level=warning --outfile=${tool}
      DEPENDS ${TOVALUNE_PAGE_TYPES_STAMP} ${TOVALUNE_PAGE_UI}/tools/${name}.ts
      WORKING_DIRECTORY ${TOVALUNE_PAGE_UI}
      COMMENT "Bundling the page tool ${name}"
      VERBATIM)
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${TOVALUNE_NODE} ${tool} ${ARG_ARGS}
    DEPENDS ${tool} ${ARG_DEPENDS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Running the page tool ${name}"
    VERBATIM)
endfunction()

tovalune_page_tool(gen-furniture OUTPUT ${TOVALUNE_PAGE_DECOR} ARGS ${TOVALUNE_PAGE_DECOR})
add_custom_target(page_decor ALL DEPENDS ${TOVALUNE_PAGE_DECOR})
tovalune_page_tool(gen-doll-art OUTPUT ${TOVALUNE_PAGE_DOLL_ART} ARGS ${TOVALUNE_PAGE_DOLL_ART})
add_custom_target(page_doll_art ALL DEPENDS ${TOVALUNE_PAGE_DOLL_ART})
tovalune_page_tool(gen-role-icons OUTPUT ${TOVALUNE_PAGE_ROLE_ICONS} ARGS ${TOVALUNE_PAGE_ROLE_ICONS})
add_custom_target(page_role_icons ALL DEPENDS ${TOVALUNE_PAGE_ROLE_ICONS})
tovalune_page_tool(gen-instruments OUTPUT ${TOVALUNE_PAGE_INSTRUMENT_ART} ARGS ${TOVALUNE_PAGE_INSTRUMENT_ART})
add_custom_target(page_instrument_art ALL DEPENDS ${TOVALUNE_PAGE_INSTRUMENT_ART})
