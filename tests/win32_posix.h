// The few POSIX calls the tests make that Windows spells otherwise; the
// Windows build puts this header in front of every test file.
#pragma once
#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

inline int mkdir(const char* path, int /*mode*/) { return _mkdir(path); }
inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && getenv(name))
        return 0;
    return _putenv_s(name, value);
}
// Windows has no root: the read-only attribute binds every user.
inline unsigned geteuid() { return 1000; }
inline char* realpath(const char* path, char* resolved) { return _fullpath(resolved, path, 260); }
// std::system's result on Windows is the command's exit code itself
#ifndef WIFEXITED
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#endif
