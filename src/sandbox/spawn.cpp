// SpawnConfined: a vfork-like clone whose child makes only system calls.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "sandbox/confinement.h"

extern char** environ;

namespace zumi::sandbox {
namespace {

// The child shares our memory until it execs (CLONE_VM | CLONE_VFORK): it
// reads what the parent prepared here and writes back only `step`/`error`.
struct ChildArgs {
  const Confinement* confinement;
  const char* path;
  char* const* argv;
  const char* workdir;  // null: stay
  int in, out, err;
  const char* step = nullptr;  // set when a step failed
  int error = 0;
};

constexpr size_t kChildStack = 64 * 1024;

// The child runs on a stack of ours that the sanitizers know nothing of, and
// must not touch their state (shared with the parent): no instrumentation,
// and the signal calls go straight to the kernel, past any interceptor.
#define ZUMI_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

// The kernel's sigaction: zeroed, it is the default disposition.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

ZUMI_CHILD_CODE int Fail(ChildArgs* a, const char* step) {
  a->step = step;
  a->error = errno;
  ::_exit(127);
}

// Runs in the child: system calls only (no allocation, no lock, nothing that
// another thread of the parent might hold).
ZUMI_CHILD_CODE int ChildMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  const KernelSigaction dfl{};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
  }
  if (::setpgid(0, 0) != 0) return Fail(a, "setpgid");
  if (a->workdir != nullptr && ::chdir(a->workdir) != 0) return Fail(a, "chdir");
  if (::dup2(a->in, 0) < 0 || ::dup2(a->out, 1) < 0 || ::dup2(a->err, 2) < 0) {
    return Fail(a, "dup2");
  }
  const Confinement& c = *a->confinement;
  // Without Landlock's network rules: a network namespace of its own has no
  // interface but loopback. Refused without the right to make one; seccomp
  // still refuses every socket but a local one then.
  if (c.new_network_namespace()) (void)::unshare(CLONE_NEWNET);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(a, "no_new_privs");
  if (::syscall(SYS_landlock_restrict_self, c.ruleset_fd(), 0) != 0) return Fail(a, "landlock");
  if (!c.filter().empty()) {
    sock_fprog prog{static_cast<unsigned short>(c.filter().size()),
                    const_cast<sock_filter*>(c.filter().data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
      return Fail(a, "seccomp");
    }
  }
  // Every other descriptor goes, the ruleset's among them.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < 1024; ++fd) (void)::close(fd);
  }
  const uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::execve(a->path, a->argv, environ);
  return Fail(a, "exec");
}

}  // namespace

pid_t SpawnConfined(const Confinement& confinement, const SpawnRequest& request,
                    SpawnFailure& failure) {
  std::vector<char*> argv;
  for (const auto& s : request.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  ChildArgs args{&confinement, request.path.c_str(),
                 argv.data(),  request.workdir.empty() ? nullptr : request.workdir.c_str(),
                 request.in,   request.out,
                 request.err};

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    failure = {"clone", errno};
    return -1;
  }
  // No handler of ours may run in the child while it shares our memory: every
  // signal stays blocked until the child has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) {
    failure = {"clone", clone_errno};
    return -1;
  }
  if (args.step != nullptr) {  // the child has exited
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    failure = {args.step, args.error};
    return -1;
  }
  return pid;
}

}  // namespace zumi::sandbox
