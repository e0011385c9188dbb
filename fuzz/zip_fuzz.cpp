// The ZIP reader on any file: opened or refused without fault; an open archive lists its
// entries and every entry is opened and read whole (or refused) without fault, a read entry
// having exactly its declared size. Entries are read with the reader's own bound, as the
// local server reads them.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_input.h"
#include "support/zip.h"

namespace zip = support::zip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fuzz::fail("write to memfd");
    done += size_t(n);
  }
  auto archive = zip::Archive::open(fd);
  if (!archive) {
    fuzz::require(!archive.error().text.empty(), "a refusal says why");
    return 0;
  }
  for (size_t i = 0; i < archive->size(); ++i) {
    const zip::EntryInfo& info = archive->info(i);
    auto found = archive->find(info.name);
    fuzz::require(found.has_value() && *found <= i, "every listed name is found", info.name);
    auto entry = archive->open_entry(i);
    if (!entry) continue;
    auto bytes = entry->read_all();
    if (!bytes) continue;
    fuzz::require(bytes->size() == info.uncompressed_size, "an entry read has its declared size",
                  info.name);
  }
  return 0;
}
