/*
 * Runs a cpp-httplib server on a loopback port for a test, plain or over TLS with a certificate
 * made by the openssl tool. Both constructors share setup(), which counts requests and tunes the
 * server for a quick shutdown. start() binds and launches the accept loop on a thread. hold() and
 * release() coordinate handler threads with the test through one mutex, a condition variable and
 * the asked and released key sets. The destructor sets stopping_ and ending_ before stopping the
 * server, so waiting handlers return and the thread can be joined.
 */
#include "testing/http_fixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

TlsFiles TlsFiles::make(const std::filesystem::path& dir) {
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.key.string() + "' -out '" + files.certificate.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // std::system returns -1 when no shell could run; otherwise the tool must have exited normally
  // with status zero.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("test server: openssl could not make a certificate");
  }
  return files;
}

HttpFixture::HttpFixture() : server_(std::make_unique<httplib::Server>()) { setup(); }

HttpFixture::HttpFixture(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str())),
      scheme_("https") {
  // An SSLServer whose certificate or key failed to load reports itself invalid.
  if (!server_->is_valid()) throw std::runtime_error("test server: the certificate is unusable");
  setup();
}

void HttpFixture::setup() {
  server_->set_tcp_nodelay(true);
  // One request per connection: an idle kept-alive connection would hold the server's
  // shutdown for its keep-alive time.
  server_->set_keep_alive_max_count(1);
  // The listener looks at its socket every 100 ms instead of sleeping in accept(), which
  // stop() does not always wake.
  server_->set_idle_interval(0, 100000);
  server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    // Returning Unhandled lets routing continue to the registered handlers, so the counter only
    // observes.
    requests_.fetch_add(1);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpFixture::~HttpFixture() {
  // The flags are set before stop() because handlers blocked in hold() or polling stopping() must
  // return before the server thread can finish; otherwise join() would hang.
  stopping_.store(true);
  {
    std::lock_guard lock(held_mutex_);
    ending_ = true;
  }
  held_changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpFixture::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Bounded wait for the accept loop.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!server_->is_running()) throw std::runtime_error("test server: did not start");
}

void HttpFixture::page(const std::string& pattern, std::string html) {
  server_->Get(pattern, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html");
  });
}

void HttpFixture::hold(const std::string& key) {
  std::unique_lock lock(held_mutex_);
  asked_.insert(key);
  // The predicate is checked before blocking, so a key released earlier lets hold() return at
  // once.
  held_changed_.wait(lock, [&] { return ending_ || released_.contains(key); });
}

bool HttpFixture::asked(const std::string& key) const {
  std::lock_guard lock(held_mutex_);
  return asked_.contains(key);
}

void HttpFixture::release(const std::string& key) {
  {
    std::lock_guard lock(held_mutex_);
    released_.insert(key);
  }
  held_changed_.notify_all();
}

std::string HttpFixture::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpFixture::wait_or_stop(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  // Sleeping in 10 ms steps means stopping() is noticed within about that time.
  while (!stopping() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
