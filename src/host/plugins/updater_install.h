// Installing an update package: a tar.gz whose one top-level directory becomes the
// application bundle. The bundle is the directory that holds `bin/vesk-zarn` and the bundle
// marker; no other directory is ever replaced. Entries are extracted into a private staging
// directory beside the bundle, judged there, and the result is then moved into place. Runs on
// the calling task; the administrator prompt is started from the main thread and waited for
// on the calling task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/app.h"
#include "host/plugins/updater.h"

namespace host::plugins::updater::detail {

// The application's executable, relative to the bundle directory.
inline constexpr std::string_view kExecutable = "bin/vesk-zarn";
// The bundle marker: a regular file in the bundle directory whose first line names the
// application. The install step writes it, and every installation writes it into the new
// bundle.
inline constexpr std::string_view kMarkerName = "vesk-zarn.bundle";
inline constexpr std::string_view kMarkerText = "vesk-zarn\n";
// The bundle manifest, beside the marker: every entry that the bundle's installation wrote,
// one path relative to the bundle per line, sorted; in a name, "\" is written "\\", a line
// break "\n" and a byte that is not UTF-8 "\xHH". The install step writes it, and every
// installation writes it for the new bundle. A bundle that holds anything else is never
// replaced: it is shared with what put that there.
inline constexpr std::string_view kManifestName = "vesk-zarn.manifest";
// The largest manifest read, in bytes.
inline constexpr std::uint64_t kMaxManifestSize = 4u << 20;

// The bundle directory that holds `executable` (an absolute path): `<dir>` when the
// executable is `<dir>/bin/vesk-zarn` and `<dir>` is a bundle (check_bundle). Otherwise a
// NotInstallable error that says why.
Result<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// Whether `dir` is (still) a bundle: not a shared prefix ("/", "/usr", "/usr/local", "/opt",
// the home directory, an ancestor of it or its ".local", compared with links resolved),
// the marker, the manifest and the executable are there, and every entry below `dir` is
// listed in the manifest or is a directory on the way to one that is. The error
// (NotInstallable) names the first other entry.
Result<void> check_bundle(const std::filesystem::path& dir);

// The manifest text for the tree under `dir`: every entry but the marker and the manifest
// at its top, links not followed.
Result<std::string> manifest_of(const std::filesystem::path& dir);

// Extracts `package` into the existing, empty directory `dest` (the new bundle), dropping
// the package's one top-level directory from every entry's path. Refuses names that could
// lead out of `dest`, links that do not resolve inside it, other entry types, a second
// top-level entry and a package without `bin/vesk-zarn` as an executable regular file.
// setuid, setgid and sticky bits are dropped and modes are limited by `umask`.
Result<void> extract_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& dest, mode_t umask);

// Puts `new_dir` in the place of `bundle` with administrator rights: pkexec is started from
// the main thread through `app` and waited for on the calling thread, so the event loop goes
// on while the prompt is open. The privileged step copies `new_dir` beside the bundle (the
// copy belongs to the bundle's owner and group, as the installed bundle did), moves the
// bundle aside, moves the copy in and puts the old bundle back if that fails; nothing
// replaces the bundle before the whole new tree is in place beside it. Fails with "Failed to
// move the new app into place" when there is no pkexec, no running loop, or the prompt is
// refused or fails.
Result<void> move_as_administrator(const std::filesystem::path& bundle,
                                   const std::filesystem::path& new_dir,
                                   const std::optional<AppHandle>& app);

// Extracts `package` and puts it in the place of the bundle `bundle`. `app` reaches the main
// thread for the administrator prompt (none: the prompt is not available).
Result<void> install_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& bundle,
                             const std::optional<AppHandle>& app);

}  // namespace host::plugins::updater::detail
