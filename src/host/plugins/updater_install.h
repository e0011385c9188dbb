// Installing an update package: a tar.gz whose one top-level directory becomes the install
// directory. Entries are extracted into a temporary directory beside the install directory,
// with every entry that could land outside it refused, and the result is then moved into
// place. Runs on the calling task; only the administrator prompt goes to the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "host/app.h"
#include "host/plugins/updater.h"

namespace host::plugins::updater::detail {

// Extracts `package` into the existing directory `dest`, dropping the first component of
// every entry's path. Refuses absolute names, "..", "\" and ":" in names, links that lead
// out of `dest`, and entries that are not files, directories or links.
Result<void> extract_package(std::span<const std::uint8_t> package, const std::filesystem::path& dest);

// Extracts `package` and puts it in the place of `install_dir`. `app` reaches the main thread
// for the administrator prompt (none: the prompt is not available).
Result<void> install_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& install_dir,
                             const std::optional<AppHandle>& app);

}  // namespace host::plugins::updater::detail
