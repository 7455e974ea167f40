// Liveness probes (server date and time) per second from concurrent clients, beside plain TCP
// request/reply round trips on loopback between the same number of thread pairs.
//
//   server_probe_bench [--clients N] [--seconds S]     defaults: 8 clients, 3 seconds
//
// Prints both rates and their ratio. Never fails on a time.

#include "bench/server_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Baseline: N client threads, each sending 14 bytes and reading 22 back (a probe's frame sizes)
// to an echo-like thread of its own over loopback TCP.
double PlainRoundTripsPerSecond(int clients, double seconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, clients);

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
    int peer = accept(listener, nullptr, nullptr);
    threads.emplace_back([peer] {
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
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = hlbench::Seconds(start);
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  close(listener);
  return static_cast<double>(total) / elapsed;
}

double ProbesPerSecond(int port, int clients, double seconds) {
  std::vector<std::unique_ptr<hlbench::Connection>> connections;
  for (int i = 0; i < clients; ++i)
    connections.push_back(std::make_unique<hlbench::Connection>(port, "prober" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<long long> total{0}, failed{0};
  std::vector<std::thread> threads;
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
  if (failed > 0) std::printf("probes that failed: %lld\n", static_cast<long long>(failed));
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
  }
  hltest::TempDir state;
  int port = hltest::FreePort();
  hlbench::Server server(port, state.path());

  const double plain = PlainRoundTripsPerSecond(clients, seconds);
  const double probes = ProbesPerSecond(port, clients, seconds);
  std::printf("%d clients, %.1f s each\n", clients, seconds);
  std::printf("plain TCP round trips:  %10.0f /s  (baseline)\n", plain);
  std::printf("server probes:          %10.0f /s\n", probes);
  std::printf("ratio probes/plain:     %10.2f\n", probes / plain);
  return 0;
}
