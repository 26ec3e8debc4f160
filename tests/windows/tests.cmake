# The Windows build's tests, labelled windows: the unit suite, the version
# resource, the task's runner (windows/test_task.py), and every end-to-end module with pelorn.exe under wine against
# the fake peers of e2e/. They share one throwaway wine prefix in the build
# tree (the fixture "wine": windows.setup makes it, windows.cleanup removes
# it, ctest adds both to any selection), and take turns in it.
#
# What wine can and cannot stand in for:
# - wine's WinHTTP takes a named proxy only as plain "host:port" (the client
#   picks the proxy itself, so that form is all it uses), and it checks
#   certificates against the prefix's Root store, where windows/run_e2e.py
#   adds the test bed's CA through pelorn_trust_ca.exe.
# - the console path (WriteConsoleW) is not reached: the tests read the
#   output through pipes, so they check the redirected path (UTF-8 bytes).
# - wine's WinHTTP writes absolute request targets inside a tunnel and every
#   WinHTTP adds "Connection: Keep-Alive"; windows/run_e2e.py undoes both
#   before the tests compare requests, skips what wine cannot carry and
#   holds the known gaps, each with the failure it expects.
if(NOT PELORN_WINE)
  return()
endif()
find_program(PELORN_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
  REQUIRED)
find_program(PELORN_E2E_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
# Every start goes through windows/wine, which fixes the address space layout.
set(wine ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine)
set(wine_env
  "WINE=${wine}" "WINE_BINARY=${PELORN_WINE}" "WINESERVER=${PELORN_WINESERVER}" "WINEPREFIX=${prefix}"
  "WINEARCH=win64" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml="
  # Unix values reach the Windows environment through the Unix character set.
  "LC_ALL=C.UTF-8")
set(wine_script ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine-prefix)

add_test(NAME windows.setup COMMAND ${wine_script} setup ${prefix} ${CMAKE_BINARY_DIR})
add_test(NAME windows.cleanup COMMAND ${wine_script} cleanup ${prefix})
set_tests_properties(windows.setup PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(windows.cleanup PROPERTIES FIXTURES_CLEANUP wine)

# Left out of the unit suite: the check that regenerates the Unicode tables,
# which runs a script of the build machine; and the configuration case that
# sets a variable to a byte that is not UTF-8, which a Windows environment
# cannot hold (its values are UTF-16).
add_test(NAME unit COMMAND ${wine} ${prefix}/bin/pelorn_unit.exe
  --gtest_filter=-UnicodeTables.MatchGeneratorOutput:LoadConfig.InvalidBytesAreQuoted)
set_tests_properties(unit PROPERTIES LABELS "unit;windows")

add_test(NAME windows.version_info
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/version-info ${prefix} ${PROJECT_VERSION})
set_tests_properties(windows.version_info PROPERTIES LABELS windows)

# The Task Scheduler task's runner, pelorn-task.exe, with pelorn.exe against
# the fake peers, as an end-to-end module is run.
add_test(NAME windows.task
  COMMAND ${PELORN_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_e2e.py
    ${wine} ${prefix}/bin/pelorn_trust_ca.exe -v test_task
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set_tests_properties(windows.task PROPERTIES LABELS windows SKIP_RETURN_CODE ${PELORN_SKIP_CODE}
  ENVIRONMENT "${wine_env};PELORN_BIN=${prefix}/pelorn;PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/windows;PELORN_SKIP_NOTE=${PELORN_SKIP_NOTES}/windows.task")

file(GLOB e2e_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_*.py)
set(wine_tests unit windows.version_info windows.task)
foreach(test_file ${e2e_tests})
  get_filename_component(test_name ${test_file} NAME_WE)
  pelorn_e2e_test(${test_name} ${test_file} LABELS windows
    COMMAND ${PELORN_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_e2e.py
      ${wine} ${prefix}/bin/pelorn_trust_ca.exe -v ${test_name}
    ENVIRONMENT ${wine_env} "PELORN_BIN=${prefix}/pelorn")
  if(TEST e2e.${test_name})
    list(APPEND wine_tests e2e.${test_name})
  endif()
endforeach()

set_tests_properties(windows.setup windows.cleanup PROPERTIES LABELS windows)
foreach(test_name windows.setup windows.cleanup unit windows.version_info)
  set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT ${wine_env})
endforeach()
set_tests_properties(windows.setup windows.cleanup ${wine_tests} PROPERTIES RESOURCE_LOCK wine)
set_tests_properties(${wine_tests} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
