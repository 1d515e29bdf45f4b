# option SANITIZE: builds this project's own code (work functions, modules, tests) with
# AddressSanitizer and UndefinedBehaviorSanitizer. ITK, GoogleTest and the host come from
# the system's packages and stay uninstrumented.
#
# The GoogleTest programs carry the sanitizer runtime themselves. The modules are
# libraries that the host loads, so each Octave test starts the host (and only the host,
# not the test runner) with the runtime preloaded: SANITIZER_HOST_ENVIRONMENT, applied
# by add_octave_test. The sanitizers' options and the suppression files in
# cmake/sanitizers/ are given to the whole ctest run by scripts/run-tests.sh.
option(SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "SANITIZE=ON is set up for gcc, whose runtime is preloaded into the host")
  endif()
  set(sanitizers "-fsanitize=address,undefined")
  # Findings stay recoverable in the code: UBSan applies its suppressions only to
  # recoverable checks. halt_on_error=1 at run time ends the program at the first one.
  add_compile_options(${sanitizers} -fno-omit-frame-pointer)
  add_link_options(${sanitizers})

  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(asan_runtime "${asan_runtime}" REALPATH)
  if(NOT EXISTS "${asan_runtime}")
    message(FATAL_ERROR "AddressSanitizer runtime not found (gcc printed '${asan_runtime}')")
  endif()
  # The leak check runs inside the host at the end of each Octave test (leak_check.mex),
  # not at its exit.
  set(SANITIZER_HOST_ENVIRONMENT "LD_PRELOAD=${asan_runtime}" "LSAN_OPTIONS=leak_check_at_exit=0")

  # The host unloads the modules before the leak check at its exit, which would leave
  # their functions unnamed in a leak's stack; kept loaded, they are named. (In this
  # build "clear mex" therefore keeps a module's static state.)
  set(SANITIZER_MODULE_LINK_OPTIONS "LINKER:-z,nodelete")
endif()
