// DVGROW's decision asked from outside.  A probe at K runs DVGROW's
// decision (grow_decide, its phases up to its last refusal before anything
// is written) on `FILE K` with standard input at its end, the console
// muted; success is monotone in K.
#include "volume/grow/limit.h"

#include "platform/files.h"
#include "platform/stream.h"
#include "volume/format/volume.h"
#include "volume/grow/grow.h"
#include "volume/grow/resize.h"

namespace {

// DVGROW's decisions on one run, its phase 1 made once without the
// attribute change: the file measured and its drive table loaded through a
// read-only stream.
struct grow_decider {
    volume_state vol;
    grow_run run;
    int16_t loaded = 0;
    uint16_t rights = 0;

    explicit grow_decider(const char* path)
    {
        muted_console quiet;
        rights = file_rights(path);
        vol.path = path;
        vol.stream.reset(stream_open(path, "rb"));
        loaded = vol.stream && stream_length(vol.stream.get(), &vol.actual_file_size) == 0 &&
                 grow_load_table(&vol, &run);
    }
    grow_decider(const grow_decider&) = delete;
    grow_decider& operator=(const grow_decider&) = delete;

    // The run as phase 1 leaves it, asked for kb.
    void ask(uint32_t kb)
    {
        run.requested_bytes = kb << 10;
        run.adjusted = 0;
        run.truncate_flag = 0;
    }
    // DVGROW's decision on `dvgrow FILE kb`, every question answered N.
    int16_t decide(uint32_t kb)
    {
        // DVGROW clears the read-only attribute (unchecked), then opens the
        // file for writing.
        run.refusal = nullptr;
        run.refused_in = GROW_DECIDED;
        if (kb > MAX_SIZE_KB || !loaded)
            return 0;
        if (!(rights & (DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR))) {
            run.refusal = "this user may not write it";
            return 0;
        }
        muted_console quiet;
        ask(kb);
        return grow_decide(&vol, &run);
    }
    // The size arithmetic alone for kb: the true length it ends at (past
    // 4 GiB too).
    uint64_t ends_at(uint32_t kb)
    {
        ask(kb);
        grow_size_arithmetic(&vol, &run);
        return run.final_past_32_bits ? uint64_t(1) << 32 : run.final_file_size;
    }
    // Where the search starts: the largest K that DVGROW's size arithmetic
    // and checks take, whose growth the host's free space (read once) holds.
    int64_t guess()
    {
        uint32_t cluster = 0, room = 0;
        if (!loaded || !host_free_space(vol.path, &cluster, &room))
            return 0;
        muted_console quiet;
        const uint64_t most = uint64_t(vol.actual_file_size) + room;
        return largest_reaching([&](uint32_t kb) {
            ask(kb);
            grow_size_arithmetic(&vol, &run);
            return grow_check_size_agreement(&vol, &run) && grow_check_too_large(&vol, &run) &&
                   grow_check_growth(&vol, &run) && run.final_file_size >= vol.actual_file_size &&
                   run.final_file_size <= most;
        });
    }
};

}  // namespace

kb_limit grow_limit(const char* path)
{
    grow_decider grow(path);
    return largest_kb([&](uint32_t kb) { return grow.decide(kb) != 0; }, grow.guess(),
                      [](int64_t) -> int64_t { return -1; });
}

int16_t grow_decides(const char* path, uint32_t kb)
{
    grow_decider grow(path);
    return grow.decide(kb);
}

int16_t grow_decides(const char* path, uint32_t kb, grow_outcome* out)
{
    grow_decider grow(path);
    *out = grow_outcome{};
    out->completes = grow.decide(kb);
    out->refusal = grow.run.refusal;
    out->refused_in = grow.run.refused_in;
    out->final_file_size = grow.run.final_file_size;
    return out->completes;
}

int64_t grow_request_for(const char* path, uint64_t target, uint32_t* final)
{
    grow_decider grow(path);
    if (!grow.loaded)
        return -1;
    // the lengths rise with the request: the largest request that still
    // ends below the target, then the one after it
    const int64_t kb = largest_reaching([&](uint32_t k) { return grow.ends_at(k) < target; }) + 1;
    if (kb > top_kb)
        return -1;
    const uint64_t end = grow.ends_at(uint32_t(kb));
    if (end > 0xFFFFFFFFu)
        return -1;
    *final = uint32_t(end);
    return kb;
}

int16_t grow_ends_at(const char* path, uint32_t kb, uint32_t* final)
{
    grow_decider grow(path);
    if (!grow.loaded || kb > MAX_SIZE_KB)
        return 0;
    const uint64_t end = grow.ends_at(kb);
    if (end > 0xFFFFFFFFu)
        return 0;
    *final = uint32_t(end);
    return 1;
}
