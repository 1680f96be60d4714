#pragma once

// openat2(2), for the fast paths that answer from the kernel's lookup cache without leaving the
// loop (RESOLVE_CACHED fails rather than wait for a disk). Linux only, and not in a build that
// takes the portable branches.
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace reelkeep {

// -1 with errno set where the kernel lacks it (ENOSYS), refuses a flag or cannot resolve at once.
inline int open_resolved(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace reelkeep

#endif
