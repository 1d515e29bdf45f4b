// Starts a program so that it dies with the process that asked for it:
//   elastix_layer_launcher PARENT-PID PROGRAM [ARGUMENT...]
// The kernel kills this process (and so the program it becomes) when its parent ends.
// posix_spawn cannot ask for that itself, hence this step between. The signal mask and
// dispositions are already the defaults; exec keeps them, and the parent-death signal.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char * argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PARENT-PID PROGRAM [ARGUMENT...]\n", argv[0]);
    return 127;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::perror("elastix_layer_launcher: prctl");
    return 127;
  }
  // The parent may have died before the request took effect: then nobody waits for us.
  if (getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) {
    return 127;
  }
  execv(argv[2], argv + 2);
  std::perror("elastix_layer_launcher: cannot start the program");
  return 127;
}
