// Replaces open() for the whole process so that a test can play a file system without unnamed
// files (O_TMPFILE). Included by one source of a test executable.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace kestrune::interposed {
inline std::atomic<bool> unnamed_refused{false};
}  // namespace kestrune::interposed

extern "C" int open(const char* path, int flags, ...) {
    static const auto real =
        reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || unnamed) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (unnamed && kestrune::interposed::unnamed_refused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}
