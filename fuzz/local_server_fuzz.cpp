// The local server's request handling, called directly with any method and target against a
// store with one mounted app: every request is answered (never dropped while the store is
// usable), a found file is answered with its content, and once the answer is made the
// store's lock is free again.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "plugin/app_cache/http_server.h"
#include "plugin/app_cache/protocol_handler.h"
#include "testing/zip_writer.h"

namespace app_cache = window_manager_plugin::app_cache;
namespace fs = std::filesystem;

namespace {

const std::vector<testing_support::ZipEntry>& files() {
  static const std::vector<testing_support::ZipEntry> entries = {
      {.name = "index.html", .data = "<!doctype html><p>index"},
      {.name = "assets/app.js", .data = "console.log('app')", .method = 8},
      {.name = "font.woff2", .data = "wOF2", .method = 93},
      {.name = "dir/", .data = ""},
      {.name = "a b%20c.css", .data = "body{}", .method = 12},
  };
  return entries;
}

app_cache::protocol_handler::SharedHandler make_store() {
  std::string pattern = (fs::temp_directory_path() / "vz-fuzz-server-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fuzz::fail("mkdtemp");
  const fs::path archive = fs::path(pattern) / "1.0.0.zip";
  testing_support::write_file(archive, testing_support::make_zip(files()));
  auto store =
      std::make_shared<support::sync::SharedMutex<app_cache::protocol_handler::ProtocolHandler>>();
  auto guard = store->lock();
  if (!guard) fuzz::fail("lock");
  auto mounted = (**guard).mount_cache({.app = "app", .version = "1.0.0", .path = archive});
  if (!mounted) fuzz::fail("mount", mounted.error().text());
  fs::remove_all(pattern);  // the open archive keeps its data
  return store;
}

// Whether `body` is the content of one of the app's entries (a directory entry's is empty).
bool is_an_entry(const std::string& body) {
  for (const auto& f : files()) {
    if (f.data == body) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto store = make_store();
  const auto parts = fuzz::split(fuzz::as_text(data, size), 2);
  support::http_listener::Request request{.method = std::string(parts[0]),
                                          .target = std::string(parts[1])};

  auto answer = app_cache::http_server::handle_request(request, store);
  fuzz::require(answer.has_value(), "a request is answered while the store is usable",
                request.target);
  const int status = answer->status;
  fuzz::require(status == 200 || status == 400 || status == 404,
                "the status is one of 200, 400, 404", std::to_string(status));
  if (status == 200) {
    fuzz::require(!answer->stream && is_an_entry(answer->body),
                  "a 200 answer carries a file of the app", request.target);
  }
  answer.reset();
  auto guard = store->lock();
  fuzz::require(guard.has_value(), "the store's lock is free once the answer is made",
                request.target);
  return 0;
}
