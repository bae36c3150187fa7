// Windows has no fork(2) or wait(2).  The tests that need them are left out
// of the Windows run (tests/win32_skips.txt) or skip first; these
// declarations let the files that hold them build, and end the test binary
// with a message naming the call if one is ever reached.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void dv_posix_only(const char* call)
{
    std::fprintf(stderr, "%s: no such call on Windows; list the test in tests/win32_skips.txt\n", call);
    std::abort();
}
inline pid_t fork() { dv_posix_only("fork"); }
inline pid_t waitpid(pid_t, int*, int) { dv_posix_only("waitpid"); }
inline int setuid(unsigned) { dv_posix_only("setuid"); }
inline int setgid(unsigned) { dv_posix_only("setgid"); }
#ifndef WIFSIGNALED
#define WIFSIGNALED(status) 0
#define WTERMSIG(status) 0
#endif
