# cmake -DNOTES=DIR -P show-skips.cmake: prints the skip notes the test
# runs left in DIR (one file per test, see e2e/testbed/runner.py) on
# standard output, which ctest shows after its summary.
file(GLOB notes "${NOTES}/*")
if(notes)
  list(SORT notes)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "\nSkips, with their reasons:")
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${notes})
endif()
