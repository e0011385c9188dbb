// Benchmark driver for the local HTTP server and the archive store.
//   server_bench serve <archive.zip> <app>   mounts the archive as <app>, serves it on a
//                                            system-chosen port, prints "port N", runs until killed
//   server_bench bytes <file>                serves the file's bytes for every request through
//                                            the bare server (no store, no lock), prints "port N"
//   server_bench mount <archive.zip> <runs>  mounts the archive <runs> times and prints the
//                                            median and best time of one mount in milliseconds
//   server_bench mount-once <archive.zip>    mounts the archive once and exits (timed as a process)
//   server_bench handle <archive.zip> <app> <target> <runs>
//                                            answers <target> <runs> times in-process (no sockets)
//                                            and prints the median time of one answer in
//                                            microseconds
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plugin/app_cache/http_server.h"
#include "plugin/app_cache/protocol_handler.h"

namespace app_cache = window_manager_plugin::app_cache;

namespace {

int serve(const std::string& path, const std::string& app) {
  auto handler =
      std::make_shared<support::sync::SharedMutex<app_cache::protocol_handler::ProtocolHandler>>();
  {
    auto guard = handler->lock();
    if (!guard) return 1;
    auto mounted = (*guard)->mount_cache({app, "bench", path});
    if (!mounted) {
      std::fprintf(stderr, "%s\n", mounted.error().text().c_str());
      return 1;
    }
  }
  auto server = app_cache::http_server::HttpServer::create(handler, std::nullopt);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned(server->port()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The server layer alone: what every answer costs before the store is involved.
int bytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 1;
  std::string body;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
  std::fclose(f);
  auto server = support::http_listener::Server::start(
      "127.0.0.1:0",
      [&body](
          const support::http_listener::Request&) -> std::optional<support::http_listener::Reply> {
        return support::http_listener::Reply{
            support::http_listener::Response::from_bytes(body).with_header(
                "Content-Type", "text/html; charset=utf-8"),
            {}};
      });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", unsigned((*server)->port()));
  std::fflush(stdout);
  (*server)->wait();
  return 0;
}

int mount(const std::string& path, int runs) {
  std::vector<double> ms;
  size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    app_cache::protocol_handler::ProtocolHandler store;
    auto start = std::chrono::steady_clock::now();
    auto mounted = store.mount_cache({"app", "bench", path});
    auto end = std::chrono::steady_clock::now();
    if (!mounted) {
      std::fprintf(stderr, "%s\n", mounted.error().text().c_str());
      return 1;
    }
    files = store.apps().at("app").files.size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("mount of %zu entries: median %.2f ms, best %.2f ms (%d runs)\n", files,
              ms[ms.size() / 2], ms.front(), runs);
  return 0;
}

// One mount, for timing the whole process against a tool that lists the same archive.
int mount_once(const std::string& path) {
  app_cache::protocol_handler::ProtocolHandler store;
  auto mounted = store.mount_cache({"app", "bench", path});
  if (!mounted) {
    std::fprintf(stderr, "%s\n", mounted.error().text().c_str());
    return 1;
  }
  return store.apps().at("app").files.empty() ? 1 : 0;
}

// The application's own cost of one answer, without the network: lookup, read, inflate and
// CRC check under the store's lock, and the answer's headers.
int handle(const std::string& path, const std::string& app, const std::string& target, int runs) {
  auto handler =
      std::make_shared<support::sync::SharedMutex<app_cache::protocol_handler::ProtocolHandler>>();
  {
    auto guard = handler->lock();
    if (!guard) return 1;
    auto mounted = (*guard)->mount_cache({app, "bench", path});
    if (!mounted) {
      std::fprintf(stderr, "%s\n", mounted.error().text().c_str());
      return 1;
    }
  }
  support::http_listener::Request request{"GET", target};
  std::vector<double> us;
  size_t bytes = 0;
  for (int round = 0; round < 21; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      auto reply = app_cache::http_server::serve_request(request, handler);
      if (!reply || reply->response.status != 200) return 1;
      bytes = reply->response.body.size();
    }
    auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count() / runs);
  }
  std::sort(us.begin(), us.end());
  std::printf("answer of %zu bytes: median %.2f us, best %.2f us (21 rounds of %d)\n", bytes,
              us[us.size() / 2], us.front(), runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "bytes") return bytes(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "mount")
    return mount(argv[2], std::max(1, std::atoi(argv[3])));
  if (argc == 3 && std::string(argv[1]) == "mount-once") return mount_once(argv[2]);
  if (argc == 6 && std::string(argv[1]) == "handle") {
    return handle(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
  }
  std::fprintf(stderr,
               "usage: %s serve <archive.zip> <app> | bytes <file> | mount <archive.zip> <runs> | "
               "mount-once <archive.zip> | handle <archive.zip> <app> <target> <runs>\n",
               argv[0]);
  return 2;
}
