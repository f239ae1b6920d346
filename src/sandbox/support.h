// What the running kernel offers for confining commands, found out once by
// whoever needs it (the run's set-up, a face that tells the user).
#pragma once

#include <string>

namespace zumi::sandbox {

struct Support {
  int landlock_abi = 0;        // 0: no Landlock (not built in, or turned off)
  bool network_rules = false;  // Landlock refuses TCP bind/connect itself (ABI 4 on)
  bool seccomp = false;        // seccomp filters can be installed

  // Whether a command can be confined at all: Landlock and seccomp both.
  bool Available() const { return landlock_abi > 0 && seccomp; }

  // One line for the terminal, said once: what confines the model's
  // commands, or that nothing can.
  std::string Describe() const;
};

// Asks the kernel (two system calls, no process started).
Support Probe();

}  // namespace zumi::sandbox
