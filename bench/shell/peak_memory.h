// The process's peak resident memory (VmHWM of /proc/self/status) in KiB, or -1.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

inline long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
