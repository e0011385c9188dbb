// A release server on 127.0.0.1 for the updater's tests: answers GET requests with the status
// and body set for each path, and records every request it got (target and headers).
// Thread-safe: tests set answers while the server's threads read them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_support {

class ReleaseServer {
 public:
  struct Request {
    std::string target;  // path and query as sent
    std::string accept;
    std::string user_agent;
  };

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  // Answers GET `path` (query ignored) with `status` and `body`; unknown paths get 404.
  void set(const std::string& path, int status, std::string body);
  // Answers GET `path` with 200 and a body that never ends, until the client goes. With
  // `declared_length` the answer states that Content-Length, otherwise it is chunked.
  void set_endless(const std::string& path,
                   std::optional<std::size_t> declared_length = std::nullopt);
  std::vector<Request> requests() const;

 private:
  struct Answer {
    int status;
    std::string body;
    bool endless = false;
    std::optional<std::size_t> declared_length;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> requests_;
};

}  // namespace testing_support
