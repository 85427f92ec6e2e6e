// Confinement of the document reader process, applied before it reads its first byte. Afterwards the
// process can read its standard input, write its standard output, use memory and end, open for
// reading the files of one folder given to it (poppler's data) and stat its own descriptors; opening
// any other file, a stat by path, opening a file for writing, making a socket, starting a process,
// signalling another process and changing anything on disk all fail.
#pragma once
#include <string>

namespace sw::rag {

// What the confinement achieved on this kernel.
struct Confinement {
  bool syscall_filter = false;      // the system call allow-list is in force (required)
  int landlock_abi = 0;             // the Landlock rules' version in force, 0 where the kernel has none
  bool own_network = false;         // the process is in a network namespace of its own
  bool oom_first = false;           // oom_score_adj is 1000
  bool readable_folder = false;     // the folder's files can be opened for reading
  std::string failure;              // why the allow-list could not be installed
};

// Raises oom_score_adj, enters a network namespace of its own where the kernel allows, restricts file
// system, network and signal access with Landlock where the kernel has it, then installs the system
// call allow-list. `readable_folder`, a descriptor of a folder (opened with O_PATH), or -1: its files
// and folders may be opened read-only afterwards, where Landlock is in force to hold the opening to
// that folder (the allow-list alone cannot tell paths apart, so without Landlock nothing may be
// opened). Must run while the process is single-threaded.
Confinement confine_reader(int readable_folder = -1);

}  // namespace sw::rag
