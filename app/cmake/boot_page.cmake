# The boot page (app/ui/index.html) as the build ships it: the watchdog's times
# and the oldest WebKitGTK put in, and the page's style (app/ui/style, the
# files below in this order) inlined as one <style> element each where the page says
# @PAGE_STYLE@, before the boot script. A build step, so that an edit of the
# style rebuilds the page without configuring again.
#
# Included by app/CMakeLists.txt: tovalune_boot_page(<out> <watchdog ms>
# <tick ms> <frame stale ms>) adds the step. Run with -P, it is the step.

set(TOVALUNE_PAGE_STYLE_FILES 01-base.css 02-mixer.css 03-player.css 04-tools.css 05-tour.css 06-chat.css)

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var TEMPLATE STYLE_DIR OUT BOOT_WATCHDOG_MS BOOT_TICK_MS BOOT_FRAME_STALE_MS BOOT_MIN_WEBKIT)
    if("${${var}}" STREQUAL "")
      message(FATAL_ERROR "boot_page.cmake: ${var} is not given")
    endif()
  endforeach()
  set(style "")
  foreach(name ${TOVALUNE_PAGE_STYLE_FILES})
    file(READ ${STYLE_DIR}/${name} css)
    # The text of a <style> element ends at the first "</style": a rule that
    # held it would cut the page's head short.
    string(TOLOWER "${css}" lower)
    string(FIND "${lower}" "</style" cut)
    if(NOT cut EQUAL -1)
      message(FATAL_ERROR "boot_page.cmake: ${STYLE_DIR}/${name} holds \"</style\", which would end its element")
    endif()
    string(REGEX REPLACE "\n+$" "" css "${css}")
    string(APPEND style "<style>\n${css}\n</style>\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" style "${style}")
  file(READ ${TEMPLATE} page)
  string(FIND "${page}" "@PAGE_STYLE@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "boot_page.cmake: ${TEMPLATE} has no @PAGE_STYLE@ for the style")
  endif()
  # The build values first, the style after, so that nothing in the style is
  # ever taken for a build value.
  set(PAGE_STYLE "@PAGE_STYLE@")
  string(CONFIGURE "${page}" page @ONLY)
  string(REPLACE "@PAGE_STYLE@" "${style}" page "${page}")
  file(WRITE ${OUT} "${page}")
  return()
endif()

set(_boot_page_script ${CMAKE_CURRENT_LIST_FILE})
