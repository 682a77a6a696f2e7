# The page's 12-px font: app/ui/tools/font builds it from Debian's packaged
# bitmap strikes (xfonts-wqy's WenQuanYi 12 px, xfonts-efont-unicode) with
# Debian's own python3 and its fontTools, never another python3 on PATH
# (a virtual environment's fontTools would write other bytes). The output
# stays in the build tree; it is rebuilt only when the builder, its glyphs or
# the strikes change, and with the font's fixed date it is the same bytes on
# every machine with the same packages.

set(TOVALUNE_FONT_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's python3 with python3-fonttools and python3-brotli (the page font's builder)")
# The date in the font's head table: the last change of its glyphs or builder.
set(TOVALUNE_FONT_DATE 1797552000)
set(TOVALUNE_FONT_SOURCES
  /usr/share/fonts/X11/misc/wenquanyi_9pt.pcf xfonts-wqy
  /usr/share/fonts/X11/misc/f12.pcf.gz xfonts-efont-unicode
  /usr/share/fonts/X11/misc/h12.pcf.gz xfonts-efont-unicode)

set(_font_missing "")
if(NOT EXISTS ${TOVALUNE_FONT_PYTHON})
  list(APPEND _font_missing python3 python3-fonttools python3-brotli)
else()
  foreach(module_package fontTools:python3-fonttools brotli:python3-brotli)
    string(REPLACE ":" ";" pair ${module_package})
    list(GET pair 0 module)
    list(GET pair 1 package)
    execute_process(COMMAND ${TOVALUNE_FONT_PYTHON} -I -c "import ${module}"
                    RESULT_VARIABLE imported OUTPUT_QUIET ERROR_QUIET)
    if(NOT imported EQUAL 0)
      list(APPEND _font_missing ${package})
    endif()
  endforeach()
endif()
find_program(TOVALUNE_PCF2BDF pcf2bdf)
if(NOT TOVALUNE_PCF2BDF)
  list(APPEND _font_missing pcf2bdf)
endif()
set(_font_files "")
foreach(i RANGE 0 4 2)
  math(EXPR j "${i} + 1")
  list(GET TOVALUNE_FONT_SOURCES ${i} file)
  list(GET TOVALUNE_FONT_SOURCES ${j} package)
  list(APPEND _font_files ${file})
  if(NOT EXISTS ${file})
    list(APPEND _font_missing ${package})
  endif()
endforeach()
if(_font_missing)
  list(REMOVE_DUPLICATES _font_missing)
  list(JOIN _font_missing " " _font_missing)
  message(FATAL_ERROR "The page's font is built by ${TOVALUNE_FONT_PYTHON} from Debian's packaged strikes; "
                      "missing: ${_font_missing}. Install them with scripts/setup "
                      "(or apt-get install ${_font_missing}).")
endif()

set(_font_tool ${PROJECT_SOURCE_DIR}/app/ui/tools/font)
list(GET _font_files 0 _font_wqy)
list(GET _font_files 1 _font_f12)
list(GET _font_files 2 _font_h12)
set(TOVALUNE_FONT_BUILD
  ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TOVALUNE_FONT_DATE}
  ${TOVALUNE_FONT_PYTHON} -I -B ${_font_tool}/build_font.py
  --pcf2bdf ${TOVALUNE_PCF2BDF} --wqy ${_font_wqy} --f12 ${_font_f12} --h12 ${_font_h12}
  --drawn ${_font_tool}/drawn.txt --samples ${_font_tool}/samples.json)
set(TOVALUNE_FONT_INPUTS
  ${_font_tool}/build_font.py ${_font_tool}/dots.py ${_font_tool}/outlines.py
  ${_font_tool}/drawn.txt ${_font_tool}/samples.json ${_font_files})

# tovalune_page_font(<woff2> <dots json>): the font and what it covers and
# draws for the sample texts (see build_font.py for the JSON).
function(tovalune_page_font woff2 dots)
  add_custom_command(
    OUTPUT ${woff2} ${dots}
    COMMAND ${TOVALUNE_FONT_BUILD} --out ${woff2} --dots ${dots}
    DEPENDS ${TOVALUNE_FONT_INPUTS}
    COMMENT "Building the page's 12-px font"
    VERBATIM)
endfunction()
