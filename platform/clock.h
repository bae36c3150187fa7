// The clock: a tick count that only goes forward, for rates and times left
// (the BIOS tick count at 0040:006C plays this part on DOS; here it is the
// host's monotonic clock, in milliseconds).
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary fixed moment; never goes back.
uint64_t dos_clock_ms(void);
