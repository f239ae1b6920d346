// Code search: quality on questions about this repository, and speed on a
// large tree.
//
//   code_search_bench --ask INDEX_DIR ROOT 'question'
//       prints the code_rag result for one question;
//   code_search_bench --quality INDEX_DIR ROOT QUESTIONS
//       QUESTIONS holds lines "expected/file.cpp<TAB>question" (blank lines
//       and lines starting with "#" skipped, a line "---" starts the held-back
//       set); prints each question's rank of the expected file among the
//       chunks' files and how many have it in the first three
//       (code_search_questions.tsv holds the twenty of the goal,
//       code_search_more_questions.tsv more, for checking a change);
//   code_search_bench --speed INDEX_DIR ROOT
//       builds the index of ROOT from nothing (MB/s of indexed text, peak
//       memory), then times queries on the unchanged tree (the re-check
//       included) and after touching one file.
//   code_search_bench --scale INDEX_DIR ROOT
//       a big tree as a code_rag user meets it: the time to the first answer
//       with no index (the index builds in the background), the build's
//       throughput and peak memory, and queries on the unchanged tree, inside
//       the freshness window and with the change check, against a full
//       `grep -r` of the same tree (median of three, same run).
//
// The rank counted is that of the first chunk from the expected file.
//
// Goals: at least 16 of 20 questions with their file in the first three;
// first index at least 20 MB/s on two cores; a query on an unchanged tree
// within 150 ms; peak memory while indexing under 100 MB. With --scale: the
// first answer within 2 s, a query on the unchanged tree at most 0.2 times
// the grep, peak memory at most 100 MB.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codesearch/code_search.h"
#include "codesearch/words.h"
#include "tools/code_rag.h"
#include "tools/workspace.h"
#include "util/walk.h"

namespace zumi {
namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ChildCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakKilobytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Ask(const std::string& index_dir, const std::string& root, const std::string& question) {
  codesearch::CodeSearch search(index_dir, "");
  tools::Workspace ws(root, "");
  auto r = tools::CodeRagHandler(search, ws, {{"query", question}});
  std::printf("%s\n", r.err ? r.err.message.c_str() : r.value.c_str());
  return 0;
}

int Quality(const std::string& index_dir, const std::string& root, const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  codesearch::CodeSearch search(index_dir, "");
  int set = 0;
  int total[2] = {0, 0}, top3[2] = {0, 0};
  std::string line;
  while (std::getline(in, line)) {
    if (line == "---") {
      set = 1;
      std::printf("--- held back\n");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string expected = line.substr(0, tab);
    const std::string question = line.substr(tab + 1);
    auto answer = search.Search(root, question, 8);
    // The rank of the expected file among the chunks (a file may hold
    // several of the first chunks).
    // "x/y" names the pair x/y.h and x/y.cpp.
    auto answers = [&](const std::string& path) {
      if (path == expected) return true;
      const size_t dot = path.rfind('.');
      return expected.find('.') == std::string::npos && dot != std::string::npos &&
             path.substr(0, dot) == expected;
    };
    int rank = 0;
    for (size_t i = 0; i < answer.hits.size(); ++i) {
      if (answers(answer.hits[i].path)) {
        rank = static_cast<int>(i) + 1;
        break;
      }
    }
    ++total[set];
    if (rank >= 1 && rank <= 3) ++top3[set];
    std::printf("%s %d  %-40s %s\n", rank >= 1 && rank <= 3 ? "ok " : "MISS", rank,
                expected.c_str(), question.c_str());
    if (rank < 1 || rank > 3) {
      std::printf("       got:");
      for (size_t i = 0; i < answer.hits.size() && i < 3; ++i) {
        std::printf(" %s", answer.hits[i].path.c_str());
      }
      std::printf("\n");
    }
  }
  std::printf("\nfirst three: %d of %d", top3[0], total[0]);
  if (total[1] > 0) std::printf("; held back: %d of %d", top3[1], total[1]);
  std::printf("\n");
  return 0;
}

int Speed(const std::string& index_dir, const std::string& root) {
  // The text the index will read: regular files up to 1 MB outside ".git".
  uint64_t bytes = 0, files = 0;
  util::TreeWalker w(root, "");
  while (w.Next()) {
    if (w.Type() == util::EntryType::kDir && w.Name() == ".git") w.SkipDir();
    if (w.Type() != util::EntryType::kFile) continue;
    struct stat st {};
    if (::stat(w.Path().c_str(), &st) == 0 && st.st_size <= codesearch::kMaxFileBytes) {
      bytes += static_cast<uint64_t>(st.st_size);
      ++files;
    }
  }
  codesearch::CodeSearch search(index_dir, "");
  ::unlink(search.IndexPath(root).c_str());
  const long rss_before = PeakKilobytes();
  auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  auto first = search.Search(root, "buffer length", 8);
  const double build = Seconds(start);
  const double build_cpu = CpuSeconds() - cpu_start;
  std::printf("tree: %llu files, %.1f MB (files <= 1 MB)\n", static_cast<unsigned long long>(files),
              bytes / 1e6);
  std::printf("first index + query: %.2f s, %.1f MB/s; note: %s\n", build, bytes / 1e6 / build,
              first.note.c_str());
  std::printf("  CPU time %.2f s (%.1f MB per CPU-second)\n", build_cpu, bytes / 1e6 / build_cpu);
  std::printf("peak RSS: %.1f MB (before: %.1f MB)\n", PeakKilobytes() / 1024.0,
              rss_before / 1024.0);
  struct stat st {};
  if (::stat(search.IndexPath(root).c_str(), &st) == 0) {
    std::printf("index file: %.1f MB\n", st.st_size / 1e6);
  }
  const char* queries[] = {"buffer length", "parse config token", "session message handle",
                           "where is the request response written", "ValueError raise"};
  std::vector<double> times, cpu_times;
  for (int round = 0; round < 3; ++round) {
    for (const char* q : queries) {
      start = Clock::now();
      const double cpu = CpuSeconds();
      auto a = search.Search(root, q, 8);
      times.push_back(Seconds(start) * 1000);
      cpu_times.push_back((CpuSeconds() - cpu) * 1000);
      if (round == 0) std::printf("  %-40s %zu hits\n", q, a.hits.size());
    }
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("query on an unchanged tree: median %.1f ms, max %.1f ms (CPU median %.1f ms)\n",
              times[times.size() / 2], times.back(), cpu_times[cpu_times.size() / 2]);
  // One file changed: re-read alone.
  start = Clock::now();
  {
    const std::string probe = root + "/.zumi_bench_probe.txt";
    FILE* f = std::fopen(probe.c_str(), "w");
    if (f != nullptr) {
      std::fputs("int zumi_probe_marker;\n", f);
      std::fclose(f);
      start = Clock::now();
      auto a = search.Search(root, "zumi probe marker", 8);
      std::printf("query after adding one file: %.1f ms, %zu hit(s)\n", Seconds(start) * 1000,
                  a.hits.size());
      ::unlink(probe.c_str());
    }
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Scale(const std::string& index_dir, const std::string& root) {
  uint64_t bytes = 0, files = 0;
  util::TreeWalker w(root, "");
  while (w.Next()) {
    if (w.Type() != util::EntryType::kFile) continue;
    struct stat st {};
    if (::stat(w.Path().c_str(), &st) == 0 && st.st_size <= codesearch::kMaxFileBytes) {
      bytes += static_cast<uint64_t>(st.st_size);
      ++files;
    }
  }
  std::printf("tree: %llu files, %.1f MB (files <= 1 MB)\n", static_cast<unsigned long long>(files),
              bytes / 1e6);
  // A full scan: a word that is nowhere, so every file is read to its end.
  const std::string grep = "grep -r -F -q zumiNowhereWord7 '" + root + "' >/dev/null 2>&1";
  // On a loaded machine wall times stretch with the load; CPU times (the
  // child's for grep, the whole process's for a search) less so.
  std::vector<double> grep_ms, grep_cpu_ms;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const double cpu = ChildCpuSeconds();
    if (std::system(grep.c_str()) == -1) return 1;
    grep_ms.push_back(Seconds(start) * 1000);
    grep_cpu_ms.push_back((ChildCpuSeconds() - cpu) * 1000);
  }
  const double grep_median = Median(grep_ms), grep_cpu = Median(grep_cpu_ms);
  std::printf("grep -r of the tree: median %.0f ms (CPU %.0f ms)\n", grep_median, grep_cpu);

  const char* queries[] = {"buffer length", "parse config token", "session message handle",
                           "where is the request response written", "socket address family"};
  {
    codesearch::CodeSearch search(index_dir, "");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ::unlink((search.IndexPath(root) + suffix).c_str());
    }
    const auto start = Clock::now();
    auto first = search.Search(root, queries[0], 8);
    const double first_s = Seconds(start);
    std::printf("first answer: %.2f s, %zu hits, note: %s\n", first_s, first.hits.size(),
                first.note.c_str());
    std::vector<double> partial_ms;
    for (int i = 1; i < 4 && search.Status(root).indexing; ++i) {
      const auto at = Clock::now();
      auto a = search.Search(root, queries[i], 8);
      partial_ms.push_back(Seconds(at) * 1000);
      std::printf("  while indexing: %.0f ms, %zu hits, %s\n", partial_ms.back(), a.hits.size(),
                  a.note.c_str());
    }
    while (search.Status(root).indexing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double build = Seconds(start);
    std::printf("index built in %.1f s: %.1f MB/s; peak RSS %.1f MB\n", build, bytes / 1e6 / build,
                PeakKilobytes() / 1024.0);
    struct stat st {};
    if (::stat(search.IndexPath(root).c_str(), &st) == 0) {
      std::printf("index file: %.1f MB\n", st.st_size / 1e6);
    }
    // Inside the freshness window: the index alone.
    std::vector<double> ms, cpu_ms;
    for (int round = 0; round < 3; ++round) {
      for (const char* q : queries) {
        const auto at = Clock::now();
        const double cpu = CpuSeconds();
        search.Search(root, q, 8);
        ms.push_back(Seconds(at) * 1000);
        cpu_ms.push_back((CpuSeconds() - cpu) * 1000);
      }
    }
    std::printf("query, fresh index: median %.1f ms = %.3f x grep (CPU %.1f ms = %.3f x)\n",
                Median(ms), Median(ms) / grep_median, Median(cpu_ms), Median(cpu_ms) / grep_cpu);
  }
  {
    // Every query checks the tree: folders' times, then the known files.
    codesearch::CodeSearchOptions options;
    options.fresh_for = std::chrono::milliseconds(0);
    codesearch::CodeSearch search(index_dir, "", options);
    auto at = Clock::now();
    search.Search(root, queries[0], 8);  // a new process walks once
    std::printf("first query of a new process (one walk): %.0f ms\n", Seconds(at) * 1000);
    std::vector<double> ms, cpu_ms;
    for (int round = 0; round < 3; ++round) {
      for (const char* q : queries) {
        at = Clock::now();
        const double cpu = CpuSeconds();
        search.Search(root, q, 8);
        ms.push_back(Seconds(at) * 1000);
        cpu_ms.push_back((CpuSeconds() - cpu) * 1000);
      }
    }
    std::printf("  CPU median %.1f ms = %.3f x grep's\n", Median(cpu_ms),
                Median(cpu_ms) / grep_cpu);
    const codesearch::IndexStatus status = search.Status(root);
    std::printf(
        "query with the change check: median %.1f ms = %.3f x grep (%zu walks in %zu refreshes)\n",
        Median(ms), Median(ms) / grep_median, status.walks, status.refreshes);
  }
  std::printf("peak RSS: %.1f MB\n", PeakKilobytes() / 1024.0);
  return 0;
}

}  // namespace
}  // namespace zumi

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--ask") == 0) return zumi::Ask(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--quality") == 0) {
    return zumi::Quality(argv[2], argv[3], argv[4]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--speed") == 0) return zumi::Speed(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--scale") == 0) return zumi::Scale(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: code_search_bench --ask INDEX_DIR ROOT QUESTION\n"
               "       code_search_bench --quality INDEX_DIR ROOT QUESTIONS\n"
               "       code_search_bench --speed INDEX_DIR ROOT\n"
               "       code_search_bench --scale INDEX_DIR ROOT\n");
  return 2;
}
