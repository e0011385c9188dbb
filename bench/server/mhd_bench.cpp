// The same bare job as `server_bench bytes`, on libmicrohttpd, to weigh our HTTP layer
// against a mature library: every request is answered with the file's bytes from memory
// (copied into the answer, as ours does), with the same headers. Built only where the
// library's development files are installed.
//   mhd_bench <file> [turbo]   serves on a system-chosen port, prints "port N", runs until killed
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

enum MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                       const char*, size_t* upload_data_size, void** state) {
  // The first call only announces the request; a body, if any, is dropped unread.
  if (*state == nullptr) {
    *state = connection;
    return MHD_YES;
  }
  if (*upload_data_size != 0) {
    *upload_data_size = 0;
    return MHD_YES;
  }
  const std::string& body = *static_cast<const std::string*>(cls);
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Server", "vesk-zarn");
  MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
  enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "turbo") != 0)) {
    std::fprintf(stderr, "usage: %s <file> [turbo]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 1;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string body = bytes.str();

  // As many event-loop threads as ours runs: one per CPU this process may use, at most 4.
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned threads =
      unsigned(std::clamp(sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1, 1, 4));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (argc == 3) flags |= MHD_USE_TURBO;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &answer, &body, MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT, 256u,
      MHD_OPTION_CONNECTION_TIMEOUT, 60u,
      // Its per-connection memory (request header and answer header) is cleared for every
      // request: sized near our 8 KiB header limit rather than its 32 KiB default.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t{16 * 1024}, MHD_OPTION_END);
  if (!daemon) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("port %u\n", unsigned(info ? info->port : 0));
  std::fflush(stdout);
  for (;;) pause();
}
