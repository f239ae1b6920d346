/*
 * Runs real bash commands through the bash tool handler in a temporary workspace and checks the
 * text or error each call returns. Each ShellTest makes a fresh temp directory and a Workspace
 * rooted there, and Run passes a JSON argument object to BashHandler. The cases cover how output,
 * standard error and exit status are joined, argument and working-directory errors, time-out
 * bounds and group kills, background children, truncation of huge output, descriptor, group and
 * signal setup in the child, and cancellation through a stop token. RunCommand and SignalName are
 * also checked directly. Some tests change process-wide state (PATH, the SIGPIPE disposition) and
 * put it back right after the call.
 */
#include "tools/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zumi::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the monotonic clock, so the time bounds below do not move if the wall clock is
// changed during a slow command.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ShellTest : public ::testing::Test {
 protected:
  // The workspace root is the temp directory, so a command with no usable workdir runs there, as
  // the pwd cases check.
  ShellTest() : ws_(dir_.path(), "") {}
  // Calls the handler with no stop token; the cancellation tests call BashHandler directly
  // instead.
  Result<std::string> Run(util::Json args) { return BashHandler(ws_, args); }
  testing::TempDir dir_;
  Workspace ws_;
};

// Status 0 returns the text; any other status fails with the text, the
// status line and the status as a number.
TEST_F(ShellTest, ResultTexts) {
  struct Case {
    const char* command;
    const char* want;
    int exit_code;  // 0: success
  };
  // Trailing and leading white space is trimmed, and standard error follows a "STDERR:" line. A
  // failure puts "\n\nExit code: " after the text even when the text is empty. A death by signal
  // reports 128 plus the signal number as the code. "ulimit -c 0" keeps the SEGV case from writing
  // a core file. The last three cases show that standard input is /dev/null.
  const Case cases[] = {
      {"echo hi", "hi", 0},
      {"echo out; echo err 1>&2", "out\nSTDERR:\nerr", 0},
      {"echo err 1>&2", "STDERR:\nerr", 0},
      {"printf '  \\n' 1>&2", "STDERR:\n", 0},
      {"printf '\\n  padded \\t\\n\\n'", "padded", 0},
      {"exit 3", "\n\nExit code: exit status 3", 3},
      {"echo partial; false", "partial\n\nExit code: exit status 1", 1},
      {"echo x; echo y >&2; exit 2", "x\nSTDERR:\ny\n\nExit code: exit status 2", 2},
      {"no-such-command-zumi",
       "STDERR:\nbash: line 1: no-such-command-zumi: command not found"
       "\n\nExit code: exit status 127",
       127},
      {"kill -TERM $$", "\n\nExit code: signal: terminated", 128 + SIGTERM},
      {"kill -KILL $$", "\n\nExit code: signal: killed", 128 + SIGKILL},
      {"ulimit -c 0; kill -SEGV $$", "\n\nExit code: signal: segmentation fault", 128 + SIGSEGV},
      {"cat", "", 0},  // standard input is empty
      {"readlink /proc/$$/fd/0", "/dev/null", 0},
      {"pwd", "", 0},  // filled in below
  };
  for (const auto& c : cases) {
    // The numeric description does not make any case fail, so an extra argument of the wrong type
    // is not rejected.
    auto r = Run({{"command", c.command}, {"sessionId", "ses_1"}, {"description", 5}});
    std::string want = c.want;
    // The temp path is only known at run time, so the pwd case takes its expected text from the
    // fixture.
    if (std::string(c.command) == "pwd") want = dir_.path();
    // A zero code means the call must succeed; any other code must come back as kExitStatus with
    // that number in err.code.
    if (c.exit_code == 0) {
      ASSERT_FALSE(r.err) << c.command << ": " << r.err.message;
      EXPECT_EQ(r.value, want) << c.command;
    } else {
      EXPECT_EQ(r.err.kind, ErrorKind::kExitStatus) << c.command;
      EXPECT_EQ(r.err.code, c.exit_code) << c.command;
      EXPECT_EQ(r.err.message, want) << c.command;
    }
  }
}

TEST_F(ShellTest, ArgumentErrorsAndWorkdir) {
  // An absent key and a JSON null give different messages, so the handler tells the two cases
  // apart.
  EXPECT_EQ(Run(util::Json::object()).err.message, "missing required argument 'command'");
  EXPECT_EQ(Run({{"command", nullptr}}).err.message,
            "argument 'command' must be a string, got <nil>");

  dir_.WriteFile("sub/marker", "");
  EXPECT_EQ(Run({{"command", "ls"}, {"workdir", dir_.Join("sub")}}).value, "marker");
  // An empty or non-string workdir falls back to the workspace root and is not an error.
  EXPECT_EQ(Run({{"command", "pwd"}, {"workdir", ""}}).value, dir_.path());
  EXPECT_EQ(Run({{"command", "pwd"}, {"workdir", 7}}).value, dir_.path());

  // A NUL byte would run a shorter command than the one sent.
  // A shell that cannot start is the tool's failure, not a command's status.
  auto nul = Run({{"command", std::string("echo safe\0; rm -rf x", 20)}});
  // The NUL byte stops the shell from starting, so the error is kOther. The rfind at position 0
  // checks that the message starts with the fork/exec text, which then names the bash path.
  EXPECT_EQ(nul.err.kind, ErrorKind::kOther);
  EXPECT_EQ(nul.err.message.rfind("\n\nExit code: fork/exec /", 0), 0u) << nul.err.message;
  EXPECT_NE(nul.err.message.find("bash: invalid argument"), std::string::npos) << nul.err.message;

  // The handler changes directory before the command runs, so a missing workdir is a kOther error
  // and "never" is never printed.
  auto missing = Run({{"command", "echo never"}, {"workdir", "/nonexistent-zumi/x"}});
  EXPECT_EQ(missing.err.kind, ErrorKind::kOther);
  EXPECT_EQ(missing.err.message,
            "\n\nExit code: chdir /nonexistent-zumi/x: no such file or directory");
  dir_.WriteFile("plain", "");
  // A regular file given as workdir fails at the same chdir step, with a different reason.
  auto file = Run({{"command", "echo never"}, {"workdir", dir_.Join("plain")}});
  EXPECT_EQ(file.err.message, "\n\nExit code: chdir " + dir_.Join("plain") + ": not a directory");
}

TEST_F(ShellTest, NoBashOnThePath) {
  // PATH now points only at the empty temp directory, so bash cannot be found.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir_.path().c_str(), 1);
  // PATH is put back straight after the call, before any check, so later tests see the usual
  // search path.
  auto r = Run({{"command", "echo hi"}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.err.kind, ErrorKind::kOther);
  EXPECT_EQ(r.err.message, "\n\nExit code: exec: \"bash\": executable file not found in $PATH");
}

TEST_F(ShellTest, TimeoutBounds) {
  struct Case {
    util::Json args;
    int64_t want;
  };
  // Missing, zero, negative, string, null and sub-millisecond values all give the default of
  // 120000. Fractions are cut down, so 1500.9 becomes 1500, and anything over 300000 is capped
  // there.
  const Case cases[] = {
      {util::Json::object(), 120000},
      {{{"timeout", 0}}, 120000},
      {{{"timeout", -5}}, 120000},
      {{{"timeout", "10"}}, 120000},
      {{{"timeout", nullptr}}, 120000},
      {{{"timeout", 1500.9}}, 1500},
      {{{"timeout", 1}}, 1},
      {{{"timeout", 300000}}, 300000},
      {{{"timeout", 999999}}, 300000},
      {{{"timeout", 0.5}}, 120000},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveTimeoutMs(c.args), c.want) << c.args.dump();

  // With a 1500 ms limit, the sleep of 20 s must be stopped between 1.4 and 10 seconds after the
  // start.
  auto start = Clock::now();
  auto r = Run({{"command", "sleep 20"}, {"timeout", 1500.9}});
  EXPECT_EQ(r.err.message, "command timed out after 1500ms");
  EXPECT_GE(SecondsSince(start), 1.4);
  EXPECT_LT(SecondsSince(start), 10.0);
  // A default time-out lets a short command finish.
  r = Run({{"command", "sleep 0.2; echo done"}, {"timeout", "10"}});
  EXPECT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(r.value, "done");
}

TEST_F(ShellTest, TimeoutKillsTheWholeGroupPromptly) {
  const std::string pidfile = dir_.Join("setsid.pid");
  struct Case {
    std::string command;
  };
  // Each case can keep the call open: a background child in the group, a shell that ignores
  // SIGTERM, and a setsid child that leaves the group but keeps the output pipes open. Each must
  // still return within 5 s of a 1000 ms limit.
  const Case cases[] = {
      {"sleep 30 & sleep 30"},                                    // a background child in the group
      {"trap '' TERM; sleep 30"},                                 // ignores SIGTERM
      {"setsid sleep 30 & echo $! > " + pidfile + "; sleep 30"},  // holds the pipes after the kill
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = Run({{"command", c.command}, {"timeout", 1000}});
    double took = SecondsSince(start);
    EXPECT_EQ(r.err.message, "command timed out after 1000ms") << c.command;
    EXPECT_GE(took, 0.9) << c.command;
    EXPECT_LT(took, 5.0) << c.command;
  }
  std::ifstream in(pidfile);
  pid_t escaped = 0;
  // The setsid child is outside the killed group and outlives the call, so the test kills it
  // itself.
  if (in >> escaped && escaped > 0) ::kill(escaped, SIGKILL);
}

TEST_F(ShellTest, BackgroundChildDoesNotHoldTheCallOpen) {
  const std::string pidfile = dir_.Join("bg.pid");
  auto start = Clock::now();
  auto r = Run({{"command", "sleep 30 & echo $! > " + pidfile + "; echo started"}});
  // The shell exits at once, but the background sleep inherits the output pipes, so the handler
  // must not wait for end of file.
  EXPECT_LT(SecondsSince(start), 20.0);  // not the 30 s of the sleep
  EXPECT_FALSE(r.err) << r.err.message;
  EXPECT_EQ(r.value, "started");
  std::ifstream in(pidfile);
  pid_t background = 0;
  // The background sleep outlives the call and is killed here.
  if (in >> background && background > 0) ::kill(background, SIGKILL);
  // What background work printed before the shell ended is kept, though the
  // work still holds the output open: the shell waits for a file that the
  // background job makes once it has printed.
  const std::string printed = dir_.Join("printed"), holder = dir_.Join("holder.pid");
  start = Clock::now();
  // The loop makes the shell wait until the background job has written "late", so that text is in
  // the pipe before the shell exits.
  r = Run({{"command", "echo early; (echo late; echo $BASHPID > " + holder + "; touch " + printed +
                           "; exec sleep 30) & while [ ! -e " + printed +
                           " ]; do sleep 0.01; done"}});
  EXPECT_LT(SecondsSince(start), 20.0);  // not the 30 s of the sleep
  EXPECT_EQ(r.value, "early\nlate");
  std::ifstream held(holder);
  if (held >> background && background > 0) ::kill(background, SIGKILL);
}

TEST_F(ShellTest, HugeOutputOnBothStreamsIsCutWithoutDeadlock) {
  auto start = Clock::now();
  // 50 MB on standard error and 100 MB on standard output: unless both pipes are drained at once
  // the command blocks. Only the first 50000 chars of output are kept, so standard error and the
  // status line fall past the cut.
  auto r = Run({{"command",
                 "head -c 50000000 /dev/zero | tr '\\0' e >&2; "
                 "head -c 100000000 /dev/zero | tr '\\0' o; exit 4"}});
  EXPECT_EQ(r.err.code, 4);  // the status line is cut off, the status is not
  EXPECT_EQ(r.err.message, std::string(50000, 'o') + "\n...(truncated at 50000 chars)");
  EXPECT_LT(SecondsSince(start), 60.0);

  r = Run({{"command", "head -c 70000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(r.value, std::string(50000, 'x') + "\n...(truncated at 50000 chars)");
  // Standard error alone past the cut.
  r = Run({{"command", "echo out; head -c 70000 /dev/zero | tr '\\0' x >&2"}});
  // "out\nSTDERR:\n" takes 12 chars, leaving 50000 - 12 = 49988 for the x's.
  EXPECT_EQ(r.value,
            "out\nSTDERR:\n" + std::string(50000 - 12, 'x') + "\n...(truncated at 50000 chars)");
}

TEST_F(ShellTest, CaptureKeepsTheTextBehindLongLeadingSpace) {
  // Leading white space beyond the kept part still trims away; text after a
  // long run of spaces keeps the spaces inside it.
  auto r = Run({{"command", "head -c 6000000 /dev/zero | tr '\\0' ' '; echo tail"}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, "tail");
  r = Run({{"command", "echo head; head -c 6000000 /dev/zero | tr '\\0' ' '; echo tail"}});
  // "head\n" is 5 chars, so 49995 spaces fill the cut. The third command shows that trailing
  // spaces trim down to "head".
  EXPECT_EQ(r.value, "head\n" + std::string(49995, ' ') + "\n...(truncated at 50000 chars)");
  r = Run({{"command", "echo head; head -c 6000000 /dev/zero | tr '\\0' ' '"}});
  EXPECT_EQ(r.value, "head");
}

TEST_F(ShellTest, ChildGetsNoDescriptorsOwnGroupAndDefaultSignals) {
  // This descriptor is inheritable across exec, so it would show up in the child unless the
  // handler closes it.
  int leaked = ::open(dir_.path().c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The loop lists every descriptor above 2 except 255, the one bash keeps for itself, so any
  // output means a descriptor leaked.
  auto r = Run({{"command",
                 "for fd in /proc/$$/fd/*; do n=${fd##*/}; [ \"$n\" -gt 2 ] && "
                 "[ \"$n\" != 255 ] && readlink $fd; done; true"}});
  ::close(leaked);
  EXPECT_EQ(r.value, "") << "descriptors visible in the child";

  // Field 5 of /proc/PID/stat is the process group, so equal values mean the shell leads its own
  // group.
  r = Run({{"command", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group"}});
  EXPECT_EQ(r.value, "own-group");

  // An ignored SIGPIPE in the program must not reach the command.
  struct sigaction ignore {
  }, old{};
  // An ignored disposition lasts across exec. Unless the handler resets it, yes would get write
  // errors rather than die, and complain on standard error.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  r = Run({{"command", "yes | head -n 1"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.value, "y");
}

// A stop ends the command's whole group, whatever it ignores, and the call
// returns only once the group is gone.
TEST_F(ShellTest, StopEndsTheWholeGroup) {
  const std::string group_file = dir_.Join("group");
  struct Case {
    std::string command;
  };
  // The shell writes its pid, which is also its group id, to "group" in the workspace root. The
  // second case ignores SIGTERM, the third leaves a sleep in a subshell's background, and the last
  // prints first so partial output is returned.
  const Case cases[] = {
      {"echo $$ > group; sleep 30; echo despierto"},
      {"trap '' TERM; echo $$ > group; sleep 30 & wait; wait"},
      {"(sleep 30 &); echo $$ > group; sleep 30"},
      {"echo partial; echo $$ > group; sleep 30"},
  };
  for (const auto& c : cases) {
    ::unlink(group_file.c_str());
    std::stop_source stop;
    pid_t group = -1;
    // Polls every 10 ms for up to about 30 s. It reads the pid only once a full line ending in a
    // newline is there, then stops the run whether or not a pid was seen.
    std::thread stopper([&] {
      for (int i = 0; i < 3000 && group <= 0; ++i) {
        std::ifstream in(group_file);
        std::string line;
        if (std::getline(in, line) && !in.eof()) group = std::stoi(line);
        if (group <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop.request_stop();
    });
    auto r = BashHandler(ws_, {{"command", c.command}}, stop.get_token());
    // The join orders the stopper's write to group before the checks below read it.
    stopper.join();
    ASSERT_GT(group, 0) << c.command;
    // An empty group proves that the handler waited for every member, not only the shell.
    EXPECT_TRUE(testing::LiveGroupMembers(group).empty()) << c.command;
    // Kills the rest of the group if the handler left members alive.
    if (!testing::LiveGroupMembers(group).empty()) ::kill(-group, SIGKILL);
    EXPECT_EQ(r.err.kind, ErrorKind::kCancelled) << c.command;
    const bool printed = c.command.starts_with("echo partial");
    EXPECT_EQ(r.err.message, printed ? "command interrupted by user; output so far:\npartial"
                                     : "command interrupted by user")
        << c.command;
  }
}

TEST_F(ShellTest, StoppedBeforeItBeginsNothingRuns) {
  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested, so the command must not start; "ran" would be made in the
  // workspace root.
  auto r = BashHandler(ws_, {{"command", "touch ran"}}, stop.get_token());
  EXPECT_EQ(r.err.kind, ErrorKind::kCancelled);
  EXPECT_NE(::access(dir_.Join("ran").c_str(), F_OK), 0);
  // A stop that never comes changes nothing.
  std::stop_source unused;
  EXPECT_EQ(BashHandler(ws_, {{"command", "echo hi"}}, unused.get_token()).value, "hi");
}

// A program started with its standard streams closed gets descriptors 0 to 2
// for its own pipes; the command must still see them as its streams.
TEST(RunCommand, WorksWhenTheProgramHasNoStandardStreams) {
  // The child process closes descriptors 0 to 2 before RunCommand, so its pipes take those
  // numbers. The command's streams must still be routed right, and cat must get an empty input
  // rather than hang.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    ::close(0);
    ::close(1);
    ::close(2);
    CommandRun run = RunCommand("echo out; echo err >&2; cat; echo after-cat", "",
                                std::chrono::milliseconds(20000));
    // Out, err and failure joined with "|"; the expected text ends in "|", which means no failure
    // was reported.
    std::string report = run.out + "|" + run.err + "|" + run.failure;
    ssize_t n = ::write(result[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(result[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "out\nafter-cat|err|");
}

TEST(SignalName, GoLikeNames) {
  struct Case {
    int sig;
    const char* want;
  };
  const Case cases[] = {{SIGKILL, "killed"},
                        {SIGTERM, "terminated"},
                        {SIGINT, "interrupt"},
                        {SIGHUP, "hangup"},
                        {SIGABRT, "aborted"},
                        {SIGPIPE, "broken pipe"},
                        {SIGSEGV, "segmentation fault"},
                        {SIGUSR1, "user defined signal 1"},
                        {SIGSYS, "bad system call"},
                        {40, "signal 40"}};
  // A number with no name gives "signal " followed by the number.
  for (const auto& c : cases) EXPECT_EQ(SignalName(c.sig), c.want) << c.sig;
}

}  // namespace
}  // namespace zumi::tools
