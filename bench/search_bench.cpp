// The file search over this machine's fixed drives, beside find(1) over the same mount points:
//
//   hloomctl search Times.FF2
//   find <mount points> -xdev -iname Times.FF2
//   find <mount points> -xdev -name '.*' -type d -prune -o -iname Times.FF2 -print
//
// The third is the same walk as ours (folders whose names begin with a dot are not searched), so
// its results must equal ours; plain find also looks inside dot folders. Each command runs once
// to warm the caches, then --runs times in turn; the medians and their ratios are printed.
//
//   search_bench [--runs N] [--pattern NAME]      defaults: 7 runs, Times.FF2
//
// Never fails on a time.

#include "bench/bench_options.h"
#include "locate/file_search.h"
#include "testing/test_env.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Run {
  double seconds = 0;
  std::string output;
};

Run Time(const std::string& command) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  pclose(pipe);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// The paths of a find listing, or the first field of each result row of hloomctl search.
std::set<std::string> Paths(const std::string& output, bool searchRows) {
  std::set<std::string> paths;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (searchRows) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;  // the folder count
      line.resize(tab);
    }
    if (!line.empty()) paths.insert(line);
  }
  return paths;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void ShowDifference(const char* title, const std::set<std::string>& ours, const std::set<std::string>& theirs) {
  std::vector<std::string> onlyOurs, onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  if (onlyOurs.empty() && onlyTheirs.empty()) {
    std::printf("  %-34s same %zu results\n", title, ours.size());
    return;
  }
  std::printf("  %-34s %zu only ours, %zu only find's\n", title, onlyOurs.size(), onlyTheirs.size());
  for (const auto& path : onlyOurs) std::printf("    ours:   %s\n", path.c_str());
  for (const auto& path : onlyTheirs) std::printf("    find's: %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::string pattern = "Times.FF2";
  hlbench::Options options("search_bench",
                           "hloomctl search over the fixed drives beside find over the same mount points");
  options.Add("--runs", runs, "N", "timed runs of each command, whose medians are shown")
      .Add("--pattern", pattern, "NAME", "file name to search for");
  options.Parse(argc, argv);
  runs = std::max(1, runs);
  options.PrintHead();
  std::string bin = hltest::BinFolder();
  if (bin.empty()) bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();

  const hl::SearchPlaces places = hl::FixedDrives();
  std::string roots;
  for (const std::string& root : places.roots) roots += " " + Quote(root);
  std::printf("fixed drives:%s\n", roots.c_str());

  // hloomctl's folders go to a scratch app-data root, not the machine's.
  hltest::TempDir appData;
  const std::string ours = "HOURLOOM_APPDATA=" + Quote(appData.path()) + " " + Quote(bin + "/hloomctl") + " search " + Quote(pattern);
  const std::string find = "find" + roots + " -xdev -iname " + Quote(pattern) + " 2>/dev/null";
  const std::string findPruned = "find" + roots + " -xdev -name '.*' -type d -prune -o -iname " + Quote(pattern) + " -print 2>/dev/null";

  Run lastOurs = Time(ours), lastFind = Time(find), lastPruned = Time(findPruned);  // warm the caches
  std::vector<double> oursTimes, findTimes, prunedTimes;
  for (int i = 0; i < runs; ++i) {
    lastOurs = Time(ours);
    oursTimes.push_back(lastOurs.seconds);
    lastFind = Time(find);
    findTimes.push_back(lastFind.seconds);
    lastPruned = Time(findPruned);
    prunedTimes.push_back(lastPruned.seconds);
  }
  const double o = Median(oursTimes), f = Median(findTimes), p = Median(prunedTimes);
  std::printf("median of %d runs:\n", runs);
  std::printf("  hloomctl search %-18s %8.3f s\n", pattern.c_str(), o);
  std::printf("  find -iname                       %8.3f s   ratio ours/find        %.2fx\n", f, f > 0 ? o / f : 0);
  std::printf("  find -iname, dot folders pruned   %8.3f s   ratio ours/find-pruned %.2fx\n", p, p > 0 ? o / p : 0);
  std::printf("results (last run):\n");
  const std::set<std::string> oursPaths = Paths(lastOurs.output, true);
  ShowDifference("vs find, dot folders pruned:", oursPaths, Paths(lastPruned.output, false));
  ShowDifference("vs find (also inside dot folders):", oursPaths, Paths(lastFind.output, false));
  const size_t countLine = lastOurs.output.rfind("Searched ");
  if (countLine != std::string::npos) std::printf("  %s", lastOurs.output.substr(countLine).c_str());
  return 0;
}
