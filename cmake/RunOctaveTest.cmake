# Runs one Octave test script in a clean scratch folder (see OctaveTest.cmake).
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(addpaths "")
foreach(p IN LISTS PATHS)
  string(APPEND addpaths "addpath('${p}');")
endforeach()
execute_process(
  COMMAND "${OCTAVE}" -H --no-gui --norc --quiet --eval "${addpaths} ${SCRIPT}();"
  WORKING_DIRECTORY "${SCRATCH}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed (exit status ${status})")
endif()
