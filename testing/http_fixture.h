// A loopback HTTP server for tests: cpp-httplib on 127.0.0.1 at a free port, run on a
// thread of its own for the life of the object. Routes are added before start(); handlers
// that wait (stalled bodies) should poll stopping() so the destructor does not hang, or wait
// in hold(), which the destructor ends.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testing_support {

// A self-signed certificate for 127.0.0.1 and its key, made by the openssl tool; the
// certificate is also the authority a client must be told to trust.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
  // Writes both into `dir`; throws when the tool fails.
  static TlsFiles make(const std::filesystem::path& dir);
};

class HttpFixture {
 public:
  HttpFixture();
  // Serves https with `tls`.
  explicit HttpFixture(const TlsFiles& tls);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  httplib::Server& server() { return *server_; }

  // Answers GET requests for `pattern` with `html` ("text/html").
  void page(const std::string& pattern, std::string html);

  // For answers the test lets through when it is ready: a handler calls hold(key), which
  // returns once release(key) was called (before or after) or the fixture is ending.
  // asked(key) tells whether a handler has reached hold(key).
  void hold(const std::string& key);
  bool asked(const std::string& key) const;
  void release(const std::string& key);

  // Binds and starts serving; returns once the server accepts connections.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server) followed by `path`.
  std::string url(const std::string& path = "") const;

  // True once the destructor began: long-running handlers end early.
  bool stopping() const { return stopping_.load(); }

  // Sleeps up to `d`, in small steps, returning early when the fixture is stopping.
  void wait_or_stop(std::chrono::milliseconds d) const;

  // Number of requests the server has received, for "no request was made" checks.
  int requests() const { return requests_.load(); }

 private:
  void setup();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};

  mutable std::mutex held_mutex_;
  std::condition_variable held_changed_;
  std::set<std::string> asked_;
  std::set<std::string> released_;
  bool ending_ = false;  // with held_mutex_: the destructor lets every held answer go
};

}  // namespace testing_support
