// Downloads one archive with DownloadManager::download several times and prints the
// median wall time and throughput. Usage: download_bench <base-url> <app> <version> <runs>
// The archive is fetched from "<base-url>/<app>/<version>.zip" into a fresh temporary
// cache directory each run (the download skips archives already on disk).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/app_cache/download_manager.h"

namespace fs = std::filesystem;
using window_manager_plugin::app_cache::download_manager::DownloadManager;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <base-url> <app> <version> <runs>\n", argv[0]);
    return 2;
  }
  std::string base = argv[1], app = argv[2], version = argv[3];
  int runs = std::max(1, std::atoi(argv[4]));
  std::string tmpl = (fs::temp_directory_path() / "vz-download-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;

  auto downloads = DownloadManager::create(dir / "appCache");
  std::vector<double> seconds;
  std::uintmax_t size = 0;
  for (int i = 0; i < runs; ++i) {
    fs::remove_all(dir / "appCache");
    auto start = std::chrono::steady_clock::now();
    auto r = downloads->download(app, version, {base});
    auto end = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text().c_str());
      fs::remove_all(dir);
      return 1;
    }
    size = fs::file_size(r->path);
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  double median = seconds[seconds.size() / 2];
  std::printf("%.4f %.1f\n", median, static_cast<double>(size) / median / (1 << 20));
  fs::remove_all(dir);
  return 0;
}
