# Builds the web interface: `npm run build` in ui/, written into OUT_DIR (each build folder has
# its own, so builds of two presets can run at once; ui/dist is left to a `npm run build` by hand).
# Called by the build with -DNPM=<npm> -DUI_ROOT=<ui folder> -DOUT_DIR=<output folder>.
if(NOT IS_DIRECTORY "${UI_ROOT}/node_modules")
  message(FATAL_ERROR "${UI_ROOT}/node_modules is missing: run scripts/install-deps (npm ci in ui/) "
                      "or configure with -DORVANE_UI_DIST=<prepared interface build>")
endif()
set(ENV{ORVANE_UI_OUT} "${OUT_DIR}")
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${UI_ROOT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build in ${UI_ROOT} failed (${rc})")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "npm run build did not produce ${OUT_DIR}/index.html")
endif()
