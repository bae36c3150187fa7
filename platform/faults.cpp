/*
 * Keeps one call counter and one armed call number per fault kind; a call fails when its count
 * equals that number. The inline checks in the header share these arrays, so both routes advance
 * the same counts.
 */
#include "platform/faults.h"

namespace fault_detail {
uint32_t calls[FAULT_KIND_COUNT];
uint32_t armed_nth[FAULT_KIND_COUNT];
}  // namespace fault_detail

namespace {
using fault_detail::armed_nth;
using fault_detail::calls;
int32_t armed_short[FAULT_KIND_COUNT];
uint32_t fired;
io_observer observer;
}  // namespace

int fault_detail::fire(void)
{
    fired++;
    return 1;
}

void fault_arm(fault_kind kind, uint32_t nth, int32_t short_count)
{
    // The counter is left alone: arming 2 after three calls misses, since the next call is number
    // 4.
    armed_nth[kind] = nth;
    armed_short[kind] = short_count;
}

void fault_reset(void)
{
    for (int k = 0; k < FAULT_KIND_COUNT; k++) {
        calls[k] = 0;
        armed_nth[k] = 0;
        armed_short[k] = -1;
    }
    fired = 0;
}

uint32_t fault_calls(fault_kind kind) { return calls[kind]; }
uint32_t fault_fired(void) { return fired; }

int fault_hit(fault_kind kind, int32_t* short_count)
{
    calls[kind]++;
    if (short_count)
        *short_count = -1;
    if (armed_nth[kind] != 0 && calls[kind] == armed_nth[kind]) {
        fired++;
        if (short_count)
            *short_count = armed_short[kind];
        return 1;
    }
    return 0;
}

// fault_reset leaves the observer installed.
void io_observe(io_observer obs) { observer = obs; }

void io_note(const io_event& ev, const void* data)
{
    if (observer)
        observer(ev, data);
}

