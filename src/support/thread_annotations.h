// Annotations for clang's thread-safety analysis (-Wthread-safety, on in the clang builds):
// which lock guards a member, which functions need it held. The compiler then checks what
// used to be a comment ("guarded by mutex_"). Other compilers ignore them.
#pragma once

#if defined(__clang__)
#define VZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VZ_THREAD_ANNOTATION(x)
#endif

#define VZ_CAPABILITY(name) VZ_THREAD_ANNOTATION(capability(name))
#define VZ_SCOPED_CAPABILITY VZ_THREAD_ANNOTATION(scoped_lockable)
#define VZ_GUARDED_BY(lock) VZ_THREAD_ANNOTATION(guarded_by(lock))
#define VZ_REQUIRES(...) VZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VZ_EXCLUDES(...) VZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VZ_ACQUIRE(...) VZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VZ_RELEASE(...) VZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VZ_TRY_ACQUIRE(...) VZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
