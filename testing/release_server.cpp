#include "testing/release_server.h"

#include <httplib.h>

namespace testing_support {

ReleaseServer::ReleaseServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.target, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (res.status != 204) res.set_content(it->second.body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReleaseServer::~ReleaseServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::set(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{status, std::move(body)};
}

std::vector<ReleaseServer::Request> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace testing_support
