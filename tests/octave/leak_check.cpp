// leak_check(): LeakSanitizer's leak check, run from inside the host at the end of an
// Octave test of a SANITIZE build (see cmake/RunOctaveTest.cmake).
//
// Checking here, rather than at the host's exit, finds our modules' leaks while the host
// is still whole: its own data is still reachable, and its dynamically loaded functions
// are still loaded, so what it has truly leaked carries names that the suppressions in
// cmake/sanitizers/leaks.supp can match.
#include "mex.h"

#include <sanitizer/lsan_interface.h>

void mexFunction(int, mxArray **, int, const mxArray **) {
  if (__lsan_do_recoverable_leak_check() != 0) {
    mexErrMsgIdAndTxt("leak_check:leaks", "LeakSanitizer found leaks (reported above).");
  }
}
