# add_host_mex(NAME name SOURCES src... LIBRARIES lib... HELP file.m)
#
# Builds one MEX module for the host chosen with MEX_HOST:
#   OCTAVE (default): a MODULE library named <name>.mex, compiled and linked with the
#                     flags that mkoctfile reports;
#   MATLAB:           through CMake's FindMatlab (matlab_add_mex), with the separate
#                     complex API (R2017b) so that mxGetPr serves every numeric class.
# The sources are the same for both hosts. The help file is copied beside the module.

set(MEX_HOST "OCTAVE" CACHE STRING "Host to build the modules for: OCTAVE or MATLAB")
set_property(CACHE MEX_HOST PROPERTY STRINGS OCTAVE MATLAB)

if(MEX_HOST STREQUAL "MATLAB")
  find_package(Matlab REQUIRED COMPONENTS MX_LIBRARY)
else()
  find_program(MKOCTFILE_EXECUTABLE mkoctfile REQUIRED)
  find_program(OCTAVE_CLI_EXECUTABLE octave-cli REQUIRED)
  function(_mkoctfile_value variable out)
    execute_process(COMMAND "${MKOCTFILE_EXECUTABLE}" -p ${variable}
      OUTPUT_VARIABLE value ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(value UNIX_COMMAND "${value}")
    set(${out} "${value}" PARENT_SCOPE)
  endfunction()
  _mkoctfile_value(INCFLAGS OCTAVE_INCFLAGS)
  _mkoctfile_value(LDFLAGS OCTAVE_LDFLAGS)
  _mkoctfile_value(OCT_LINK_OPTS OCTAVE_LINK_OPTS)
  # The host's own flags, minus -shared (CMake adds it for MODULE libraries).
  list(REMOVE_ITEM OCTAVE_LDFLAGS "-shared")
endif()

function(add_host_mex)
  cmake_parse_arguments(ARG "" "NAME;HELP" "SOURCES;LIBRARIES" ${ARGN})
  if(MEX_HOST STREQUAL "MATLAB")
    matlab_add_mex(NAME ${ARG_NAME} MODULE SRC ${ARG_SOURCES} LINK_TO ${ARG_LIBRARIES} R2017b)
    set_target_properties(${ARG_NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${MODULE_OUTPUT_DIR}")
  else()
    add_library(${ARG_NAME} MODULE ${ARG_SOURCES})
    set_target_properties(${ARG_NAME} PROPERTIES
      PREFIX "" SUFFIX ".mex"
      LIBRARY_OUTPUT_DIRECTORY "${MODULE_OUTPUT_DIR}")
    target_compile_options(${ARG_NAME} PRIVATE ${OCTAVE_INCFLAGS})
    target_compile_definitions(${ARG_NAME} PRIVATE MEX_HOST_OCTAVE)
    # The work functions come from static libraries: keep their symbols inside the
    # module, so that two modules loaded into one host never bind to each other's code.
    target_link_options(${ARG_NAME} PRIVATE ${OCTAVE_LDFLAGS} ${OCTAVE_LINK_OPTS} "LINKER:--exclude-libs,ALL")
    target_link_options(${ARG_NAME} PRIVATE ${SANITIZER_MODULE_LINK_OPTIONS})
    # As mkoctfile --mex does, the host's own symbols (mx*, mex*) are left for the host
    # to resolve when it loads the module.
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBRARIES})
  endif()
  if(ARG_HELP)
    configure_file("${ARG_HELP}" "${MODULE_OUTPUT_DIR}/${ARG_NAME}.m" COPYONLY)
  endif()
endfunction()
