/*
 * Replaces every global operator new and delete. A throwing new goes through allocate_or_die and
 * try_allocate. try_allocate uses malloc for the default alignment and posix_memalign for wider
 * ones, retrying through the new-handler. If no memory comes, the request does not throw
 * bad_alloc. Instead, allocation_failed writes the size on standard error and aborts. The nothrow
 * forms return null instead. Every delete form calls free, matching both sources of memory.
 */
#include "support/alloc/alloc_failure.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace support::alloc {

// The largest line fits in 64 bytes: 21 prefix characters, at most 20 digits for a 64-bit size,
// and 14 suffix characters, 55 in all.
void allocation_failed(std::size_t bytes) noexcept {
  // Built on the stack and written with one write(2): nothing here may allocate.
  char line[64];
  constexpr char kPrefix[] = "memory allocation of ";
  constexpr char kSuffix[] = " bytes failed\n";
  std::size_t n = 0;
  // The loop skips the string literal's terminating NUL, so only visible characters are copied.
  for (char c : kPrefix) {
    if (c != '\0') line[n++] = c;
  }
  char digits[24];
  std::size_t d = 0;
  // The do-while writes "0" for a size of 0. Digits come out least significant first: 305 gives
  // '5','0','3', which the next loop reverses into "305".
  do {
    digits[d++] = static_cast<char>('0' + bytes % 10);
    bytes /= 10;
  } while (bytes != 0);
  while (d != 0) line[n++] = digits[--d];
  for (char c : kSuffix) {
    if (c != '\0') line[n++] = c;
  }
  // The loop repeats write for partial writes until the whole line is out. It gives up on an error
  // or a zero-byte write and aborts anyway.
  for (std::size_t off = 0; off < n;) {
    const ssize_t w = ::write(STDERR_FILENO, line + off, n - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  std::abort();
}

}  // namespace support::alloc

namespace {

// One attempt, then the installed new-handler (if any) as the standard asks, until memory
// comes or nobody can free any.
void* try_allocate(std::size_t size, std::size_t alignment) noexcept {
  // A request for 0 bytes is rounded up to 1, so it still gets its own non-null pointer.
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      p = std::malloc(size);
    } else if (::posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    // The handler is read again on each pass, because a handler may install a different one or
    // remove itself.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

void* allocate_or_die(std::size_t size, std::size_t alignment) {
  void* p = try_allocate(size, alignment);
  if (p == nullptr) support::alloc::allocation_failed(size);
  return p;
}

constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

// Throwing forms: a failure is fatal.
void* operator new(std::size_t size) { return allocate_or_die(size, kDefault); }
void* operator new[](std::size_t size) { return allocate_or_die(size, kDefault); }
void* operator new(std::size_t size, std::align_val_t al) {
  return allocate_or_die(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return allocate_or_die(size, static_cast<std::size_t>(al));
}

// Non-throwing forms keep their contract: null on failure.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return try_allocate(size, static_cast<std::size_t>(al));
}

// Everything above comes from malloc or posix_memalign, so every form is released by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
