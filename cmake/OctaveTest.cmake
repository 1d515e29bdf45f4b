# add_octave_test(NAME name SCRIPT file.m [DEPENDS module...])
#
# Runs an Octave test script as users call the modules: the built modules' folder and
# the shared test helpers are on the path, the working folder is a fresh scratch folder.
# The script fails the test by raising an error. In a SANITIZE build the host alone (not
# the test runner) starts with the sanitizer runtime preloaded (Sanitizers.cmake).
set(OCTAVE_TEST_HELPERS "${PROJECT_SOURCE_DIR}/tests/octave")

function(add_octave_test)
  cmake_parse_arguments(ARG "" "NAME;SCRIPT" "DEPENDS" ${ARGN})
  if(NOT MEX_HOST STREQUAL "OCTAVE")
    return()
  endif()
  get_filename_component(script_dir "${ARG_SCRIPT}" DIRECTORY)
  get_filename_component(script_name "${ARG_SCRIPT}" NAME_WE)
  set(scratch "${CMAKE_BINARY_DIR}/octave-scratch/${ARG_NAME}")
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND}
      -DOCTAVE=${OCTAVE_CLI_EXECUTABLE}
      -DSCRATCH=${scratch}
      "-DPATHS=${MODULE_OUTPUT_DIR};${OCTAVE_TEST_HELPERS};${script_dir}"
      -DSCRIPT=${script_name}
      "-DHOST_ENVIRONMENT=${SANITIZER_HOST_ENVIRONMENT}"
      -DLEAK_CHECK=${SANITIZE}
      -P "${PROJECT_SOURCE_DIR}/cmake/RunOctaveTest.cmake")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS octave)
endfunction()
