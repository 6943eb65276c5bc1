# cmake -DMODULE=<orvane-desktop.so> -DOUT=<list> -P DesktopSymbols.cmake
#
# Writes the linker's dynamic list of every symbol the desktop module defines and exports. The
# program links with it, so of those it exports the ones it defines itself, and the module's
# references to them bind to the program's copies.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(text "{\n")
foreach(symbol IN LISTS symbols)
  if(symbol STREQUAL "" OR symbol MATCHES "^_(init|fini)$")
    continue()
  endif()
  string(APPEND text "  \"${symbol}\";\n")
endforeach()
string(APPEND text "};\n")
# Rewritten only when it changes, so the program is not linked again for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
