// The program's start-up, before main does anything else.
#pragma once

// Make the process safe to work on a volume in:
//  - descriptors 0, 1 and 2 are open (a closed one is opened on the null
//    device), so no file the program opens can become a standard stream
//    and take console text or be read as answers;
//  - SIGPIPE is ignored: a reader of standard output that goes away makes
//    console writes fail, it never stops work on a volume midway;
//  - on Linux, memory the run frees stays with the process for what it
//    allocates next (large blocks too, which the C library would otherwise
//    map and unmap each time): the limit searches build the same tables
//    again and again, and a page used before costs less than a new one;
//  - on Windows, *argc and *argv (when given) become the wide command line,
//    split as the C library splits it, in UTF-8, the text the file
//    services take (platform/win32/host.h): every name the file system
//    holds reaches the program whole, where the narrow argv has only what
//    the ANSI code page can spell.  An unpaired surrogate becomes U+FFFD.
//    On Linux the arguments are the bytes given, as they are.
// Call it first in main.
void dos_startup(int* argc = nullptr, char*** argv = nullptr);
