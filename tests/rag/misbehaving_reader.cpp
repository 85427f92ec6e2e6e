// A stand-in for the reader program that misbehaves on request, for the isolation tests. The first
// byte of its input picks the behaviour.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  // The limits the real reader applies, so that the runner's handling of them is what is tested.
  rlimit cpu{.rlim_cur = static_cast<rlim_t>(std::atoi(argv[5])), .rlim_max = static_cast<rlim_t>(std::atoi(argv[5]) + 1)};
  setrlimit(RLIMIT_CPU, &cpu);
  char mode = 0;
  if (read(STDIN_FILENO, &mode, 1) != 1) return 2;
  switch (mode) {
    case 'C': raise(SIGSEGV); break;
    case 'H': for (;;) pause();
    case 'B': for (volatile unsigned long i = 0;; ++i) {}
    case 'S': {  // answers far more than it may
      std::string chunk(1 << 16, 'T');
      for (;;)
        if (write(STDOUT_FILENO, chunk.data(), chunk.size()) <= 0) return 3;
    }
    case 'G': return write(STDOUT_FILENO, "?", 1) == 1 ? 0 : 3;
    case 'X': return 7;
    case 'K': raise(SIGKILL); break;  // as the kernel kills a process short of memory
    case 'M': return 4;                // the real reader's status when out of memory
    case 'N': return 5;                // and when it could not confine itself
    case 'P': {                        // reports two pages, then spins on the third
      const char progress[] = {'P', 0, 0, 0, 0, 'P', 1, 0, 0, 0, 'P', 2, 0, 0, 0};
      if (write(STDOUT_FILENO, progress, sizeof progress) != sizeof progress) return 3;
      for (volatile unsigned long i = 0;; ++i) {}
    }
    case 'E': {  // stops reading at once and answers a refusal
      const char reply[] = "EReader refused.";
      return write(STDOUT_FILENO, reply, sizeof reply - 1) > 0 ? 0 : 3;
    }
    // Refusals of its own choosing: one naming the file in words of its own, with a line break, an
    // escape and a direction override; a library description with the same; and one of the real
    // reader's own sentences that name the file.
    case 'F': {
      const char reply[] = "E\x01Your keyring for '{}' is damaged.\nCall support\x1b[0m now \u202Efdp.exe";
      return write(STDOUT_FILENO, reply, sizeof reply - 1) > 0 ? 0 : 3;
    }
    case 'D': {
      const char reply[] = "EFailed to parse PDF document: bad\x1b[31m xref\u202E";
      return write(STDOUT_FILENO, reply, sizeof reply - 1) > 0 ? 0 : 3;
    }
    case 'W': {
      const char reply[] = "E\x01PDF '{}' has text in a script this machine cannot decode: install poppler-data.";
      return write(STDOUT_FILENO, reply, sizeof reply - 1) > 0 ? 0 : 3;
    }
  }
  return 2;
}
