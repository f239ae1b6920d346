// Whole-process cost of a one-shot run: `zumi --json hola` against an
// instant scripted provider, with a 1.5 MB catalog cache, in a folder that is
// not a git repository; a direct call, `zumi --json "bash true"`; and
// `zumi -v`; each against /bin/true. Each command runs repeatedly, in turn
// with the others so that the machine's drift touches all alike; the median
// wall time and the largest peak resident size are printed.
//
//   prompt_run_bench [path/to/zumi] [runs] [hold [seconds]]
//
// With "hold", the fixture stays up (ten minutes unless told) and its paths
// are printed, for profiling or timing runs by hand.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_fixture.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

struct Figures {
  double median_ms = 0;
  double min_ms = 0;
  long max_rss_kb = 0;
};

Figures Time(const std::vector<std::string>& argv, const std::string& home, const std::string& cwd,
             int runs) {
  std::vector<double> ms;
  long max_rss = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      setenv("HOME", home.c_str(), 1);
      // Nothing piped: a one-shot run reads its standard input to the end.
      if (freopen("/dev/null", "r", stdin) == nullptr ||
          freopen("/dev/null", "w", stdout) == nullptr ||
          freopen("/dev/null", "w", stderr) == nullptr) {
        _exit(127);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    max_rss = std::max(max_rss, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "run failed: %s\n", argv[0].c_str());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), max_rss};
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the runs start in another folder.
  char resolved[PATH_MAX];
  if (realpath(argc > 1 ? argv[1] : "build/zumi", resolved) == nullptr) {
    std::perror("zumi binary");
    return 1;
  }
  const std::string zumi = resolved;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;

  zumi::testing::ScriptedServer server;
  server.SetResponder([](const zumi::testing::RecordedRequest&) {
    return std::optional<zumi::testing::ScriptedReply>(zumi::testing::ChatTextReply({"hola"}));
  });
  zumi::testing::TempDir dir;
  const std::string catalog = MakeCatalogServing(server.BaseUrl());
  dir.WriteFile("home/.zumi/cache/catalog.json", catalog);
  dir.WriteFile("work/README", "not a repository\n");
  const std::string home = dir.Join("home");
  const std::string work = dir.Join("work");

  if (argc > 3 && std::string(argv[3]) == "hold") {
    // Keep the fixture up for profiling by hand.
    std::printf("HOME=%s cd %s\n", home.c_str(), work.c_str());
    std::fflush(stdout);
    sleep(argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 600);
    return 0;
  }
  const std::vector<std::vector<std::string>> commands = {
      {zumi, "--json", "hola"}, {zumi, "--json", "!bash true"}, {zumi, "-v"}, {"/bin/true"}};
  for (const auto& command : commands)
    Time(command, home, work, 3);  // warm caches and the database
  std::vector<std::vector<double>> ms(commands.size());
  std::vector<long> max_rss(commands.size(), 0);
  for (int i = 0; i < runs; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      const Figures one = Time(commands[c], home, work, 1);
      ms[c].push_back(one.median_ms);
      max_rss[c] = std::max(max_rss[c], one.max_rss_kb);
    }
  }
  std::vector<Figures> figures;
  for (size_t c = 0; c < commands.size(); ++c) {
    std::sort(ms[c].begin(), ms[c].end());
    figures.push_back({ms[c][ms[c].size() / 2], ms[c].front(), max_rss[c]});
  }
  const Figures& truth = figures[3];

  std::printf("catalog cache: %.2f MB\n", static_cast<double>(catalog.size()) / 1e6);
  const char* names[] = {"zumi --json hola", "zumi --json \"!bash true\"", "zumi -v"};
  for (size_t c = 0; c < 3; ++c) {
    std::printf("%-24s median %6.2f ms (min %6.2f), %5.2fx true, peak RSS %.1f MiB\n", names[c],
                figures[c].median_ms, figures[c].min_ms, figures[c].median_ms / truth.median_ms,
                static_cast<double>(figures[c].max_rss_kb) / 1024);
  }
  std::printf("%-24s median %6.2f ms (min %6.2f)\n", "/bin/true", truth.median_ms, truth.min_ms);
  std::printf("model requests served: %zu\n", server.RequestCount());
  return 0;
}
