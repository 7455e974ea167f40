// Liveness probes (server date and time) per second from concurrent clients, beside plain TCP
// request/reply round trips on loopback between the same number of thread pairs; and the 99th
// percentile of one client's probe times while another client's copy of a 200 MB table runs,
// beside the same client's probes on an idle server. Copies both ways: into a new table (the
// backup's copy of the file) and into a table with a record (record by record).
//
//   server_probe_bench [--clients N] [--seconds S] [--rounds R] [--mb M]
//   defaults: 8 clients, 15 seconds in 5 rounds, 200 MB
//
// The rates are measured in R rounds each, in turns (S seconds in all for each kind), and the
// median of each kind's rounds counts. A third kind, the same plain round trips with the echo threads
// in a child process, shows how much of the gap between probes and the baseline any server would
// have: a server's threads always live in another process than its clients'. It is printed beside
// the ratio, not part of it.
//
// On two cores the rate of a short round depends much on where the scheduler happens to put the
// two sides of each pair; the processor time each round trip took on both sides (all threads of
// both processes) does not, and is printed beside the rates.
//
// Prints the rates, the percentiles and their ratios. Never fails on a time.

#include "bench/bench_options.h"
#include "bench/server_bench.h"
#include "ff2/table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <algorithm>
#include <mutex>

namespace {

// A round's rate, and the processor time one round trip took on both sides.
struct Round {
  double perSecond = 0;
  double cpuSeconds = 0;
};

double TimevalSeconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system time of another process so far, all its threads (in clock ticks: a hundredth of
// a second here, fine enough for rounds of seconds on two cores).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t end = line.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(line.substr(end + 2));
  std::string field;
  double ticks = 0;
  // State is the first field after the name; user and system time are the 12th and 13th.
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The answering side of a plain round trip: reads 14 bytes, answers 22, until the peer closes.
void AnswerPlain(int peer) {
  int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char request[14], reply[22] = {};
  while (true) {
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t r = recv(peer, request + got, sizeof request - got, 0);
      if (r <= 0) {
        close(peer);
        return;
      }
      got += static_cast<size_t>(r);
    }
    send(peer, reply, sizeof reply, MSG_NOSIGNAL);
  }
}

// Baseline: N client threads, each sending 14 bytes and reading 22 back (a probe's frame sizes)
// to an echo-like thread of its own over loopback TCP. With `otherProcess`, the echo threads run
// in a child process, as a server's do: not the baseline, but the most any server could reach.
Round PlainRoundTrips(int clients, double seconds, bool otherProcess = false) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, clients);
  pid_t echo = -1;
  if (otherProcess) {
    std::fflush(stdout);
    echo = fork();
    if (echo == 0) {
      std::vector<std::thread> answering;
      for (int i = 0; i < clients; ++i) answering.emplace_back(AnswerPlain, accept(listener, nullptr, nullptr));
      for (auto& t : answering) t.join();
      _exit(0);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<long long> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      char request[14] = {}, reply[22];
      long long n = 0;
      while (!stop) {
        if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) break;
        size_t got = 0;
        while (got < sizeof reply) {
          ssize_t r = recv(fd, reply + got, sizeof reply - got, 0);
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
        ++n;
      }
      total += n;
      close(fd);
    });
    if (!otherProcess) threads.emplace_back(AnswerPlain, accept(listener, nullptr, nullptr));
  }
  // The echo threads of a child count once it has ended: the whole child's time, less what it had
  // taken before the round (next to nothing: its threads wait for their clients until then).
  const double childBefore = echo > 0 ? ProcessCpuSeconds(echo) : 0;
  const double cpuBefore = OwnCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = hlbench::Seconds(start);
  // The clients first (in turns with the echo threads when those are ours), then the echoes.
  const size_t step = otherProcess ? 1 : 2;
  for (size_t i = 0; i < threads.size(); i += step) threads[i].join();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  double cpu = OwnCpuSeconds() - cpuBefore;
  if (echo > 0) {
    int status = 0;
    rusage usage{};
    wait4(echo, &status, 0, &usage);
    cpu += TimevalSeconds(usage.ru_utime) + TimevalSeconds(usage.ru_stime) - childBefore;
  }
  close(listener);
  return {static_cast<double>(total) / elapsed, cpu / static_cast<double>(std::max<long long>(total, 1))};
}

Round Probes(int port, pid_t server, int clients, double seconds) {
  std::vector<std::unique_ptr<hlbench::Connection>> connections;
  for (int i = 0; i < clients; ++i)
    connections.push_back(std::make_unique<hlbench::Connection>(port, "prober" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<long long> total{0}, failed{0};
  std::vector<std::thread> threads;
  const double serverBefore = ProcessCpuSeconds(server), cpuBefore = OwnCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  for (auto& c : connections) {
    threads.emplace_back([&, session = &c->session] {
      long long n = 0;
      hlff2::DateTime t;
      while (!stop) {
        if (session->GetServerDateTime(t) == 0) ++n;
        else ++failed;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = hlbench::Seconds(start);
  for (auto& t : threads) t.join();
  const double cpu = OwnCpuSeconds() - cpuBefore + ProcessCpuSeconds(server) - serverBefore;
  if (failed > 0) std::printf("probes that failed: %lld\n", static_cast<long long>(failed));
  return {static_cast<double>(total) / elapsed, cpu / static_cast<double>(std::max<long long>(total, 1))};
}

// Probes one after the other on one connection until `stop`; answers each one's time in µs.
std::vector<double> ProbeTimes(hlbench::Connection& c, const std::atomic<bool>& stop) {
  std::vector<double> times;
  hlff2::DateTime t;
  while (!stop) {
    const auto start = std::chrono::steady_clock::now();
    if (c.session.GetServerDateTime(t) != 0) std::printf("a probe failed\n");
    times.push_back(hlbench::Seconds(start) * 1e6);
  }
  return times;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A table of BLOBs of 100 KB, some `mb` MB.
void MakeBigTable(const std::string& path, int mb) {
  hlff2::Dictionary dict;
  dict.AddField("Id", hlff2::FieldType::Int32).AddField("Data", hlff2::FieldType::Blob);
  dict.Finish();
  hlff2::Table big;
  big.Create(path, dict);
  big.BeginBatch();
  hlff2::Bytes blob(100 * 1024);
  for (int i = 0; i < mb * 10; ++i) {
    for (size_t k = 0; k < blob.size(); k += 64) blob[k] = static_cast<uint8_t>(i * 7 + k);
    hlff2::Record r = big.NewRecord();
    r.Set(0, int64_t{i});
    r.Set(1, blob);
    big.Insert(r);
  }
  big.EndBatch();
}

struct CopyProbes {
  std::vector<double> times;
  double copySeconds = 0;
  int copies = 0;
};

// Probe times while `copies` copies of Big run one after the other: into a new table each time, or
// (records) into a table with one record, made anew each time.
CopyProbes ProbesDuringCopies(int port, const std::string& folder, int copies, bool records) {
  hlbench::Connection copier(port, "copier"), prober(port, "copyprober");
  if (!copier.session.IsAlias("Bench")) copier.session.AddAlias("Bench", folder);
  hlclient::Database db;
  db.SetSessionName(copier.session.SessionName());
  db.SetDatabaseName("benchdb");
  db.SetAliasName("Bench");
  db.Open();
  hlclient::Table source;
  source.SetSessionName(copier.session.SessionName());
  source.SetDatabaseName("benchdb");
  source.SetTableName("Big");
  source.SetReadOnly(true);
  source.Open();
  CopyProbes out;
  for (int n = 0; n < copies; ++n) {
    db.CreateTable(true, "BigCopy", source.Dictionary());
    hlclient::Table destination;
    destination.SetSessionName(copier.session.SessionName());
    destination.SetDatabaseName("benchdb");
    destination.SetTableName("BigCopy");
    destination.Open();
    if (records) destination.Insert({int64_t{-1}, hlff2::Bytes{1}});
    std::atomic<bool> stop{false};
    std::vector<double> times;
    std::thread probes([&] { times = ProbeTimes(prober, stop); });
    const auto start = std::chrono::steady_clock::now();
    destination.CopyRecords(source, true);
    out.copySeconds += hlbench::Seconds(start);
    stop = true;
    probes.join();
    out.times.insert(out.times.end(), times.begin(), times.end());
    destination.Close();
    ++out.copies;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  double seconds = 15;
  int rounds = 5;
  int mb = 200;
  hlbench::Options options("server_probe_bench",
                           "probes per second from concurrent clients beside plain loopback round trips; one\n"
                           "client's probe p99 during a file copy (the backup's) and during a record copy of a\n"
                           "table, beside its p99 on an idle server");
  options.Add("--clients", clients, "N", "concurrent clients")
      .Add("--seconds", seconds, "S", "seconds of each kind of round trip, in all rounds together")
      .Add("--rounds", rounds, "R", "rounds of each kind; the median counts")
      .Add("--mb", mb, "M", "size of the copied table in MB");
  options.Parse(argc, argv);
  rounds = std::max(1, rounds);
  options.PrintHead();
  hltest::TempDir state, data;
  int port = hltest::FreePort();
  // Our data folder is a data root of the server, for the alias of the copies.
  hltest::WriteFile(state / "ffsrvice.ini", "[Server]\nDataRoots=" + data.path() + "\n");
  hlbench::Server server(port, state.path());

  // The rounds of each kind taken in turns, and the median of each: a machine shared with other
  // work drifts less between two neighbouring rounds than between two long stretches.
  const double each = seconds / rounds;
  std::vector<Round> plain, probes, other;
  std::vector<double> ratios, otherRatios;
  for (int round = 0; round < rounds; ++round) {
    plain.push_back(PlainRoundTrips(clients, each));
    probes.push_back(Probes(port, server.pid(), clients, each));
    ratios.push_back(probes.back().perSecond / plain.back().perSecond);
    other.push_back(PlainRoundTrips(clients, each, true));
    otherRatios.push_back(other.back().perSecond / plain.back().perSecond);
  }
  auto rates = [](const std::vector<Round>& v) {
    std::vector<double> out;
    for (const Round& r : v) out.push_back(r.perSecond);
    return out;
  };
  auto micros = [](const std::vector<Round>& v) {
    std::vector<double> out;
    for (const Round& r : v) out.push_back(r.cpuSeconds * 1e6);
    return out;
  };
  auto list = [](const std::vector<double>& v, const char* format) {
    std::string out;
    char item[32];
    for (double x : v) {
      std::snprintf(item, sizeof item, format, x);
      out += (out.empty() ? "" : " ") + std::string(item);
    }
    return out;
  };
  std::printf("%d clients, %d rounds of %.1f s each, the median of each\n", clients, rounds, each);
  std::printf("plain TCP round trips:  %10.0f /s  (baseline; rounds %s)\n", Percentile(rates(plain), 0.5),
              list(rates(plain), "%.0f").c_str());
  std::printf("server probes:          %10.0f /s  (rounds %s)\n", Percentile(rates(probes), 0.5),
              list(rates(probes), "%.0f").c_str());
  std::printf("ratio probes/plain:     %10.2f  (rounds %s)\n", Percentile(ratios, 0.5), list(ratios, "%.2f").c_str());
  // Beside them, what the plain round trips reach when the answering threads live in another
  // process (as a server's always do), and its ratio to the baseline: the ceiling of the one above.
  std::printf("plain, echo in a child: %10.0f /s  (rounds %s)\n", Percentile(rates(other), 0.5),
              list(rates(other), "%.0f").c_str());
  std::printf("ratio child/plain:      %10.2f  (rounds %s)\n", Percentile(otherRatios, 0.5),
              list(otherRatios, "%.2f").c_str());
  // The processor time of a round trip, both sides together: what the rates come to on a machine
  // whose cores are all busy, without the luck of the threads' placement.
  const double plainCpu = Percentile(micros(plain), 0.5), probeCpu = Percentile(micros(probes), 0.5),
               otherCpu = Percentile(micros(other), 0.5);
  std::printf("\nprocessor time of one round trip, both sides (median of the rounds)\n");
  std::printf("plain TCP round trip:   %10.1f us  (rounds %s)\n", plainCpu, list(micros(plain), "%.1f").c_str());
  std::printf("server probe:           %10.1f us  (rounds %s)\n", probeCpu, list(micros(probes), "%.1f").c_str());
  std::printf("plain, echo in a child: %10.1f us  (rounds %s)\n", otherCpu, list(micros(other), "%.1f").c_str());
  std::printf("ratio plain/probe:      %10.2f\n", plainCpu / probeCpu);
  std::printf("ratio plain/child:      %10.2f\n", plainCpu / otherCpu);

  MakeBigTable(data / "Big.ff2", mb);
  ::sync();  // the table's writing is over before the idle server is timed
  std::vector<double> idle;
  {
    hlbench::Connection prober(port, "idleprober");
    std::atomic<bool> stop{false};
    std::thread t([&] { idle = ProbeTimes(prober, stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(each, 3.0)));
    stop = true;
    t.join();
  }
  const double idle99 = Percentile(idle, 0.99);
  std::printf("\none client's probes, 99th percentile (%d MB table)\n", mb);
  std::printf("%-40s%10.0f us  (baseline, %zu probes, median %.0f us)\n", "idle server:", idle99, idle.size(),
              Percentile(idle, 0.5));
  for (bool records : {false, true}) {
    const CopyProbes c = ProbesDuringCopies(port, data.path(), records ? 1 : 5, records);
    const double p99 = Percentile(c.times, 0.99);
    // Each line names its copy: the file copy is the backup's, the record copy goes record by record.
    const std::string what = records ? "record copy" : "file copy (the backup's)";
    std::printf("%-40s%10.0f us  (%zu probes, median %.0f us, %d copies in %.2f s)\n",
                ("during a " + what + ":").c_str(), p99, c.times.size(), Percentile(c.times, 0.5), c.copies,
                c.copySeconds);
    std::printf("%-40s%10.2f\n", ("ratio to idle, " + what + ":").c_str(), p99 / idle99);
  }
  return 0;
}
