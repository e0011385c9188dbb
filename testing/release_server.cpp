/*
 * Runs an httplib server on a loopback port in a thread of its own. Every GET is answered from a
 * table keyed by path, which set and set_endless fill. The handler and the test's calls share
 * answers_ and requests_, and mutex_ guards both. The constructor binds, starts listening on the
 * thread and waits for the loop to run. The destructor stops the server and joins the thread.
 */
#include "testing/release_server.h"

#include <httplib.h>

#include <chrono>

namespace testing_support {

ReleaseServer::ReleaseServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The request is recorded before the lookup, so requests that get 404 appear in requests()
    // too.
    requests_.push_back(
        {req.target, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    // req.path has no query, so "/a?x=1" finds the answer set for "/a".
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (it->second.endless) {
      // Writes until the client stops reading (a failed write ends the provider).
      auto provider = [](std::size_t, httplib::DataSink& sink) {
        // A single static 64 KiB block is shared by every endless answer and never changes.
        static const std::string chunk(64 * 1024, 'x');
        return sink.write(chunk.data(), chunk.size());
      };
      if (it->second.declared_length) {
        // The stated length goes into the header, and the provider ignores the offset and length
        // it is given.
        res.set_content_provider(
            *it->second.declared_length, "application/octet-stream",
            [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return provider(offset, sink);
            });
      } else {
        res.set_chunked_content_provider("application/octet-stream", provider);
      }
      return;
    }
    // A 204 goes out with no body; any other status sends the set body, even an empty one.
    if (res.status != 204) res.set_content(it->second.body, "application/octet-stream");
  });
  // The port is picked by the system at bind time and is later read by url().
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs: wait for it, so that a server destroyed
  // right away still ends.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    // After about 5000 waits of 1 ms the constructor returns even if the loop has not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReleaseServer::~ReleaseServer() {
  // stop() ends listen_after_bind on the thread, and only then can the join return.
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

void ReleaseServer::set_endless(const std::string& path,
                                std::optional<std::size_t> declared_length) {
  std::lock_guard lock(mutex_);
  // Endless answers are always 200 and ignore the body field.
  answers_[path] = Answer{200, "", true, declared_length};
}

std::vector<ReleaseServer::Request> ReleaseServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace testing_support
