/*
 * Builds the kernel's device:inode identifier for a file from stat, then scans /proc/locks for
 * holder lines that carry that identifier and the given pid.
 */
#include "support/proc_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zumi::testing {

std::vector<std::string> LocksHeld(pid_t pid, const std::string& path) {
  std::vector<std::string> held;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return held;
  char id[64];
  // Device numbers are printed as two-digit hex, matching the /proc/locks form. Device 8,1 with
  // inode 5678 gives "08:01:5678".
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128"; a lock that others
    // wait for has a line starting with "1: ->" after the holder's.
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, file;
    fields >> number >> kind;
    // Waiter lines have "->" where the kind would be and a shifted field layout, so they are
    // skipped before further fields are read.
    if (kind == "->") continue;
    fields >> mode >> access >> owner >> file;
    if (owner != std::to_string(pid) || file != id) continue;
    // Dropping the leading counter lets two lists taken at different moments compare equal even
    // when the numbering shifts.
    held.push_back(line.substr(line.find(':') + 1));
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace zumi::testing
