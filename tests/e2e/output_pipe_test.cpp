// A one-shot run whose standard output is a pipe read by someone else: a
// reader that starts late still gets every fragment; a reader that goes away
// stops the run, and what it produced is stored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "e2e_fixture.h"
#include "util/json.h"

extern char** environ;

namespace zumi::e2e {
namespace {

constexpr int kFragments = 30000;

// "f00000 f00001 …": every fragment tells its place.
std::vector<std::string> NumberedFragments() {
  std::vector<std::string> out;
  char buf[16];
  for (int i = 0; i < kFragments; ++i) {
    std::snprintf(buf, sizeof buf, "f%05d ", i);
    out.emplace_back(buf);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// zumi with its standard output on a pipe that the test reads, and its
// standard error in a file. A run still going after two minutes is killed,
// so that a hung run fails the test instead of holding it.
class PipedZumi {
 public:
  PipedZumi(const std::vector<std::string>& words, const std::string& home, const std::string& cwd,
            const std::string& err_path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<std::string> args = {ZUMI_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> env = {"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      dup2(in, STDIN_FILENO);
      close(fds[0]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    read_fd_ = fds[0];
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::minutes(2), [this] { return waited_; })) {
        kill(pid_, SIGKILL);
      }
    });
  }
  ~PipedZumi() {
    CloseReader();
    if (!waited_) Wait();
    watchdog_.join();
  }

  // Reads up to `limit` bytes, or to the end of the output.
  std::string Read(size_t limit = std::string::npos) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      const size_t want = std::min(sizeof buf, limit - out.size());
      const ssize_t n = read(read_fd_, buf, want);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  void CloseReader() {
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
  }

  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      waited_ = true;
    }
    cv_.notify_all();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waited_ = false;  // guarded by mu_
  std::thread watchdog_;
};

class OutputPipeE2E : public ZumiE2E {
 protected:
  // A reply of kFragments text fragments.
  void EnqueueLongAnswer() {
    testing::SseScript script;
    for (const auto& f : fragments_) script.Text(f);
    server_.Enqueue(script.Finish("stop").Done().Reply());
  }
  std::string ErrText() {
    std::string text;
    if (std::FILE* f = std::fopen(err_path_.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

  const std::vector<std::string> fragments_ = NumberedFragments();
  const std::string whole_ = Joined(fragments_);
  std::string err_path_ = dir_.Join("stderr.txt");
};

// What `zumi "…" | less` does: the reader starts 1.5 s after the run.
TEST_F(OutputPipeE2E, LateReaderGetsEveryFragmentInOrder) {
  EnqueueLongAnswer();
  PipedZumi zumi({"cuenta"}, home_, work_, err_path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string out = zumi.Read();
  EXPECT_EQ(zumi.Wait(), 0) << ErrText();
  ASSERT_TRUE(out.starts_with(whole_ + "\n\n  ✨ "))
      << out.size() << " bytes of " << whole_.size() << "; ends with "
      << out.substr(out.size() - 40);
  EXPECT_TRUE(out.ends_with("\n\n"));
}

TEST_F(OutputPipeE2E, LateReaderGetsTheWholeJsonAnswer) {
  EnqueueLongAnswer();
  PipedZumi zumi({"--json", "cuenta"}, home_, work_, err_path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string out = zumi.Read();
  EXPECT_EQ(zumi.Wait(), 0) << ErrText();
  auto parsed = util::ParseJson(out);
  ASSERT_FALSE(parsed.err) << out.substr(0, 200);
  EXPECT_TRUE(parsed.value["error"].is_null());
  EXPECT_EQ(parsed.value["response"], whole_);
}

// What `zumi "…" | head -c 100` does: the reader goes away early. The run
// stops with one line on standard error and status 1, and the answer is
// stored: whole, or the part produced so far marked interrupted.
TEST_F(OutputPipeE2E, ReaderThatGoesAwayStopsTheRunAndTheAnswerIsStored) {
  EnqueueLongAnswer();
  PipedZumi zumi({"cuenta"}, home_, work_, err_path_);
  EXPECT_EQ(zumi.Read(100), whole_.substr(0, 100));
  zumi.CloseReader();
  EXPECT_EQ(zumi.Wait(), 1);
  // Log lines may come before it; the error is the last line, once.
  const std::string err = ErrText();
  const std::string line = "  ❌ write standard output: Broken pipe\n";
  EXPECT_TRUE(err.ends_with(line)) << err;
  EXPECT_EQ(err.find(line), err.size() - line.size()) << err;

  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto msgs = Messages(sessions[0].id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].content, "cuenta");
  EXPECT_EQ(msgs[1].role, "assistant");
  ASSERT_FALSE(msgs[1].content.empty());
  EXPECT_TRUE(whole_.starts_with(msgs[1].content)) << msgs[1].content.substr(0, 100);
  EXPECT_TRUE(msgs[1].interrupted || msgs[1].content == whole_);
}

}  // namespace
}  // namespace zumi::e2e
