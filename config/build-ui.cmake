# Builds the web interface: `npm run build` in ui/, which writes ui/dist.
# Called by the build with -DNPM=<npm> -DUI_ROOT=<ui folder>.
if(NOT IS_DIRECTORY "${UI_ROOT}/node_modules")
  message(FATAL_ERROR "${UI_ROOT}/node_modules is missing: run scripts/install-deps (npm ci in ui/) "
                      "or configure with -DORVANE_UI_DIST=<prepared interface build>")
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_ROOT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build in ${UI_ROOT} failed (${rc})")
endif()
if(NOT EXISTS "${UI_ROOT}/dist/index.html")
  message(FATAL_ERROR "npm run build did not produce ${UI_ROOT}/dist/index.html")
endif()
