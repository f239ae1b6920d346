#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/confinement.h"
#include "sandbox/support.h"

namespace zumi::sandbox {
namespace {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs `bash -c command` confined under `support`'s view of the kernel,
// standard output captured.
Ran RunConfined(const std::string& command, const Policy& policy, const Support& support) {
  Ran ran;
  auto prepared = Confinement::Prepare(policy, support);
  if (prepared.err) {
    ADD_FAILURE() << prepared.err.message;
    return ran;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ran;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Above the standard streams, as the request asks.
  const int in3 = ::fcntl(in, F_DUPFD_CLOEXEC, 3), out3 = ::fcntl(out[1], F_DUPFD_CLOEXEC, 3);
  SpawnFailure failure;
  const pid_t pid = SpawnConfined(
      *prepared.value, {"/bin/bash", {"bash", "-c", command}, "/", in3, out3, out3}, failure);
  for (int fd : {in, in3, out[1], out3}) ::close(fd);
  if (pid < 0) {
    ADD_FAILURE() << failure.step << ": " << failure.error;
    ::close(out[0]);
    return ran;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
  ::close(out[0]);
  ::waitpid(pid, &ran.status, 0);
  return ran;
}

// A kernel whose Landlock has no network rules (before ABI 4): the command
// gets a network namespace of its own, with nothing but loopback, when zumi
// may make one.
TEST(SpawnConfined, NetworkNamespaceWithoutLandlockNetworkRules) {
  Support support = Probe();
  if (!support.Available()) GTEST_SKIP() << support.Describe();
  support.landlock_abi = std::min(support.landlock_abi, 3);
  support.network_rules = false;
  const Policy off{{"/tmp"}, {}, false};
  Ran ran = RunConfined("cut -d: -f1 /proc/net/dev | tail -n +3 | tr -d ' '", off, support);
  ASSERT_EQ(ran.status, 0) << ran.out;
  if (::geteuid() != 0) GTEST_SKIP() << "no right to make a network namespace";
  EXPECT_EQ(ran.out, "lo\n");

  const Policy on{{"/tmp"}, {}, true};
  Ran outside = RunConfined("cut -d: -f1 /proc/net/dev | tail -n +3 | tr -d ' '", on, support);
  ASSERT_EQ(outside.status, 0);
  EXPECT_NE(outside.out, "lo\n") << "the host's interfaces, seen with the network on";
}

// A step the child cannot take is reported by name, and no process is left.
TEST(SpawnConfined, FailedStepIsNamed) {
  const Support support = Probe();
  if (!support.Available()) GTEST_SKIP() << support.Describe();
  auto prepared = Confinement::Prepare(Policy{{"/tmp"}, {}, false}, support);
  ASSERT_FALSE(prepared.err) << prepared.err.message;
  const int null3 = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int fd = ::fcntl(null3, F_DUPFD_CLOEXEC, 3);
  SpawnFailure failure;
  EXPECT_EQ(SpawnConfined(*prepared.value, {"/bin/true", {"true"}, "/nonexistent-zumi", fd, fd, fd},
                          failure),
            -1);
  EXPECT_EQ(failure.step, "chdir");
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_EQ(SpawnConfined(*prepared.value, {"/nonexistent-zumi/x", {"x"}, "", fd, fd, fd}, failure),
            -1);
  EXPECT_EQ(failure.step, "exec");
  ::close(fd);
  ::close(null3);
}

}  // namespace
}  // namespace zumi::sandbox
