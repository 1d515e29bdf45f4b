# Runs one Octave test script in a clean scratch folder (see OctaveTest.cmake).
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(addpaths "")
foreach(p IN LISTS PATHS)
  string(APPEND addpaths "addpath('${p}');")
endforeach()
# NAME=value settings for the host process only. A sanitizer's options (NAME ending in
# _OPTIONS) are added to those the whole test run has, which come later and so win.
foreach(setting IN LISTS HOST_ENVIRONMENT)
  string(FIND "${setting}" "=" split)
  string(SUBSTRING "${setting}" 0 ${split} name)
  math(EXPR split "${split} + 1")
  string(SUBSTRING "${setting}" ${split} -1 value)
  if(name MATCHES "_OPTIONS$" AND DEFINED ENV{${name}})
    set(value "${value}:$ENV{${name}}")
  endif()
  set(ENV{${name}} "${value}")
endforeach()
set(commands "${addpaths} ${SCRIPT}();")
if(LEAK_CHECK)
  string(APPEND commands " leak_check();")
endif()
execute_process(
  COMMAND "${OCTAVE}" -H --no-gui --norc --quiet --eval "${commands}"
  WORKING_DIRECTORY "${SCRATCH}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed (exit status ${status})")
endif()
