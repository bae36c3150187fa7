// libFuzzer target: see fuzz_pack in fuzz/entries.h.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_pack(data, size); }
