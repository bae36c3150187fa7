// Capture standard output (file descriptor 1) for the lifetime of the
// object, to compare a library operation's exact console lines.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/memory.h"
#include "volume/format/drive_table.h"

class capture {
public:
    capture()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    ~capture() { restore(); }
    // Everything written so far (stops capturing).
    std::string text()
    {
        restore();
        return out_;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out_.append(buf, n);
        std::fclose(file_);
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string out_;
};

