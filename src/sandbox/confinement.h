// A policy turned into what the kernel takes, and a command started under it.
//
// Everything that allocates or may fail in many ways happens in the parent
// (Confinement::Prepare): the Landlock ruleset is built as an open
// descriptor, the seccomp program compiled to BPF. The child of a
// multithreaded program may then only make system calls, so SpawnConfined's
// child does just that: its own process group, default signal dispositions,
// standard streams, folder, then no_new_privs, the ruleset, the filter, and
// exec.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox/policy.h"
#include "sandbox/support.h"
#include "util/error.h"

namespace zumi::sandbox {

class Confinement {
 public:
  // Fails when `support` cannot confine ("this kernel has no Landlock: …"),
  // or the kernel refused the ruleset or the filter: the caller must then not
  // run the command unconfined.
  //
  // Files: everything is readable and executable except the hidden paths;
  // the writable folders (less the hidden paths) and a few devices
  // (/dev/null, /dev/zero, /dev/full, /dev/tty) are writable. A folder with a
  // hidden path below it can be listed (so the names of a hidden folder's
  // entries can be too), but its other entries are granted one by one, and
  // nothing can be created directly in it.
  // Network off: TCP bind and connect are refused by Landlock (ABI 4 on; else
  // the child gets a fresh network namespace when it may), sockets of any
  // family but AF_UNIX by seccomp, and abstract Unix sockets of processes
  // outside the sandbox are out of reach (ABI 6 on). Signals to processes
  // outside the sandbox are refused (ABI 6 on).
  static Result<std::unique_ptr<Confinement>> Prepare(const Policy& policy, const Support& support);
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // What the child does, in order; all of it async-signal-safe.
  int ruleset_fd() const { return ruleset_fd_; }
  bool new_network_namespace() const { return new_network_namespace_; }
  const std::vector<sock_filter>& filter() const { return filter_; }

 private:
  Confinement() = default;
  int ruleset_fd_ = -1;
  bool new_network_namespace_ = false;
  std::vector<sock_filter> filter_;  // empty: no seccomp filter
};

// The start of one program, as posix_spawn would be asked for it.
struct SpawnRequest {
  std::string path;  // the program, absolute
  std::vector<std::string> argv;
  std::string workdir;              // "" for the current folder
  int in = -1, out = -1, err = -1;  // become 0, 1, 2; each must be 3 or above
};

// What a failed start gives: the step that failed and its error number.
struct SpawnFailure {
  std::string step;  // "chdir", "no_new_privs", "landlock", "seccomp", "exec", "clone"
  int error = 0;
};

// Starts `request` confined: a process group of its own, every signal at its
// default and none blocked, standard streams from the request, no other
// descriptor inherited, the calling environment. Returns the child's id, or
// -1 with `failure` saying why it could not start (the child, if any, has
// been reaped then).
pid_t SpawnConfined(const Confinement& confinement, const SpawnRequest& request,
                    SpawnFailure& failure);

}  // namespace zumi::sandbox
