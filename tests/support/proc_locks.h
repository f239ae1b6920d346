// The record locks a process holds on a file, as the kernel lists them in
// /proc/locks. SQLite's locks are POSIX locks, which belong to the process
// and vanish when any descriptor of the file is closed: comparing the list
// before and after a call shows whether the call opened the file behind
// SQLite's back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zumi::testing {

// The /proc/locks lines (without their leading number) of locks held by
// process `pid` on the file at `path`, sorted; empty when the file does not
// exist.
std::vector<std::string> LocksHeld(pid_t pid, const std::string& path);

}  // namespace zumi::testing
