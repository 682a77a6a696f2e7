# Run by the build before the page's tools: without app/ui's packages the page
# cannot be built, and the way to get them is the project's set-up script.
if(NOT EXISTS "${UI}/node_modules/.package-lock.json" OR NOT EXISTS "${UI}/node_modules/typescript/bin/tsc"
   OR NOT EXISTS "${UI}/node_modules/.bin/esbuild")
  message(FATAL_ERROR "The page's build tools are not installed in ${UI}/node_modules: run scripts/setup (it runs `npm ci` there).")
endif()
