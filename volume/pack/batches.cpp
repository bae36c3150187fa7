// The batch mover: for each batch, the copies, then the entries, then the
// counts of what was committed.
#include "volume/pack/batches.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/breaks.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "volume/core/holders.h"
#include "volume/format/rbt.h"
#include "volume/pack/front.h"

namespace {

struct progress_line {
    bool on = false;
    uint64_t total = 0, done = 0;
    uint64_t started = 0, shown = 0;

    void show(bool last)
    {
        if (!on)
            return;
        uint64_t now = dos_clock_ms();
        if (!last && now - shown < 100)
            return;
        shown = now;
        double seconds = double(now - started) / 1000.0;
        double rate = seconds > 0 ? double(done) / seconds : 0.0;
        double left = rate > 0 ? double(total - done) / rate : 0.0;
        con_eprintf("\rdvpack: %.1f of %.1f MiB moved, %.1f MiB/s, %.0f s left  ",
                   double(done) / 1048576.0, double(total) / 1048576.0, rate / 1048576.0, left);
        if (last)
            con_eprintf("\n");
    }
};

// The most a batch reads of its sources at once, and writes at once.
const uint32_t window_bytes = 1u << 20;
// The narrowest gap between two sources of a window that its reads pass
// over: copying as many bytes as a gap of this size costs about what
// another read does.
const uint32_t skip_gap_bytes = 2048;

// Where the batches stand.
struct batch_state {
    const batch_job& job;
    pack_report* report;
    uint32_t bps;
    int16_t handle;                     // the volume file's, for positioned transfers
    // window_bytes each, not cleared: every byte written from them is read
    // or gathered into them first
    std::unique_ptr<uint8_t[]> window;  // sources read at once
    std::unique_ptr<uint8_t[]> staging; // destinations written at once
    std::vector<uint32_t> order;        // a batch's moves, by source, then by destination
    std::vector<uint8_t> dirty;         // per RBT sector: holds an entry of the batch
    progress_line bar;
    std::vector<bool> counted;          // per position in the layout: moved by a committed batch
    std::vector<uint32_t> position_of;  // rbt_index -> position in the layout
};

int16_t fail(pack_report* r, const std::string& why)
{
    r->status = PACK_FAILED;
    r->error = why;
    return 0;
}

const pack_move& move_of(const batch_state& b, uint32_t m) { return b.job.plan->moves[m]; }

// The moves [first, last) put in increasing order of key(move) where a walk
// finds them in order already: 1 when their keys are strictly increasing
// (left as they are) or strictly decreasing (reversed: the planner fills
// the lowest holes with the highest clusters), the only order a sort can
// give them then; 0 when they need the sort.
template <class It, class Key>
bool put_in_order(It first, It last, Key key)
{
    if (last - first < 2)
        return true;
    const bool rising = key(*first) < key(*(first + 1));
    for (It i = first + 1; i + 1 != last; ++i)
        if (rising ? !(key(*i) < key(*(i + 1))) : !(key(*(i + 1)) < key(*i)))
            return false;
    if (!rising && !(key(*(first + 1)) < key(*first)))
        return false;
    if (!rising)
        std::reverse(first, last);
    return true;
}

// The moves of a window, [from, to) of b.order, by destination: their data
// (in the window read from `window_at`) written in runs of adjacent
// destinations, each one write of at most window_bytes; no write covers a
// sector between two destinations.
int16_t write_window(batch_state& b, uint32_t from, uint32_t to, uint32_t window_at)
{
    const uint32_t bps = b.bps;
    const auto to_sector = [&](uint32_t m) { return move_of(b, m).to_sector; };
    if (!put_in_order(b.order.begin() + from, b.order.begin() + to, to_sector))
        std::sort(b.order.begin() + from, b.order.begin() + to,
                  [&](uint32_t x, uint32_t y) { return to_sector(x) < to_sector(y); });
    for (uint32_t k = from; k < to;) {
        const pack_move& head = move_of(b, b.order[k]);
        // the moves whose destinations follow on from the head's
        uint32_t run_end = k, run_bytes = 0, next_sector = head.to_sector;
        for (; run_end < to; run_end++) {
            const pack_move& mv = move_of(b, b.order[run_end]);
            const uint32_t bytes = uint32_t(mv.sector_count) * bps;
            if (mv.to_sector != next_sector || run_bytes + bytes > window_bytes)
                break;
            run_bytes += bytes;
            next_sector += mv.sector_count;
        }
        // one move is written from the window as it was read; more are
        // gathered first
        const uint8_t* data = b.window.get() + (head.from_sector * bps - window_at);
        if (run_end - k > 1) {
            uint32_t at = 0;
            for (uint32_t j = k; j < run_end; j++) {
                const pack_move& mv = move_of(b, b.order[j]);
                const uint32_t bytes = uint32_t(mv.sector_count) * bps;
                std::memcpy(b.staging.get() + at, b.window.get() + (mv.from_sector * bps - window_at), bytes);
                at += bytes;
            }
            data = b.staging.get();
        }
        k = run_end;
        uint32_t done = 0;
        if (dos_write_at(b.handle, head.to_sector * bps, data, run_bytes, &done) != 0 || done != run_bytes)
            return fail(b.report, "cannot be written (the copy of cluster " + std::to_string(head.rbt_index + 2) +
                                      " at sector " + std::to_string(head.to_sector) + "; disk full?)");
        b.bar.done += run_bytes;
        b.bar.show(false);
    }
    return 1;
}

// The sources of the moves of a window, [from, to) of b.order (by source),
// read into the window (which begins at `window_at`), each where it lies in
// it: one read for sources that follow on from one another or lie less than
// skip_gap_bytes apart (the bytes between them read with them); a wider gap
// is not read.  0 when a read fails or falls short.
int16_t read_window(batch_state& b, uint32_t from, uint32_t to, uint32_t window_at)
{
    const uint32_t bps = b.bps;
    for (uint32_t k = from; k < to;) {
        const uint32_t at = move_of(b, b.order[k]).from_sector * bps;
        uint32_t end = at;
        for (; k < to; k++) {
            const pack_move& mv = move_of(b, b.order[k]);
            if (mv.from_sector * bps > end && mv.from_sector * bps - end >= skip_gap_bytes)
                break;
            end = std::max(end, (mv.from_sector + mv.sector_count) * bps);
        }
        uint32_t done = 0;
        if (dos_read_at(b.handle, at, b.window.get() + (at - window_at), end - at, &done) != 0 || done != end - at)
            return 0;
    }
    return 1;
}

// The copies of moves [first, last) into sectors no entry names, committed:
// the sources read in windows of at most window_bytes (by source), each
// window's copies written before the next is read.  (A batch's
// destinations lie in sectors free when it began, so no copy overwrites a
// source of the batch.)
int16_t copy_batch(batch_state& b, uint32_t first, uint32_t last)
{
    const uint32_t bps = b.bps;
    b.order.clear();
    for (uint32_t m = first; m < last; m++)
        if (move_of(b, m).sector_count)
            b.order.push_back(m);
    const auto from_sector = [&](uint32_t m) { return move_of(b, m).from_sector; };
    if (!put_in_order(b.order.begin(), b.order.end(), from_sector))
        std::stable_sort(b.order.begin(), b.order.end(),
                         [&](uint32_t x, uint32_t y) { return from_sector(x) < from_sector(y); });
    const uint32_t n = uint32_t(b.order.size());
    for (uint32_t i = 0; i < n;) {
        const pack_move& head = move_of(b, b.order[i]);
        const uint32_t at = head.from_sector * bps;
        uint32_t end = at, j = i;
        for (; j < n; j++) {
            const pack_move& mv = move_of(b, b.order[j]);
            const uint32_t mv_end = (mv.from_sector + mv.sector_count) * bps;
            if (mv_end - at > window_bytes)
                break;
            end = std::max(end, mv_end);
        }
        if (!read_window(b, i, j, at))
            return fail(b.report, "cannot be read (the data of cluster " + std::to_string(head.rbt_index + 2) +
                                      " at sector " + std::to_string(head.from_sector) + ")");
        if (!write_window(b, i, j, at))
            return 0;
        i = j;
    }
    if (stream_commit(b.job.stream) != 0)
        return fail(b.report, "cannot be committed to the disk (the copies)");
    return 1;
}

// The entries that name the copies of moves [first, last): put in the RBT
// image, the sectors holding them written in runs, committed.
int16_t write_entries(batch_state& b, uint32_t first, uint32_t last)
{
    std::vector<uint8_t>& image = *b.job.rbt;
    const uint32_t bps = b.bps, rbt_size = uint32_t(image.size());
    const uint32_t rbt_at = uint32_t(b.job.table->rbt_sector_offset) * bps;
    std::fill(b.dirty.begin(), b.dirty.end(), 0);
    for (uint32_t m = first; m < last; m++) {
        const pack_move& mv = b.job.plan->moves[m];
        rbt_put_start(image.data(), mv.rbt_index, mv.to_sector);
        b.dirty[4u * mv.rbt_index / bps] = 1;
    }
    const uint32_t per_write = MAX_TRANSFER / bps;  // whole sectors
    for (uint32_t sec = 0; sec < b.dirty.size();) {
        if (!b.dirty[sec]) {
            sec++;
            continue;
        }
        uint32_t run = 1;
        while (sec + run < b.dirty.size() && b.dirty[sec + run] && run < per_write)
            run++;
        uint32_t from = sec * bps;
        uint32_t bytes = std::min<uint32_t>(run * bps, rbt_size - from);
        if (!pack_transfer(b.job.stream, rbt_at + from, image.data() + from, bytes, true))
            return fail(b.report, "cannot be written (its RBT)");
        sec += run;
    }
    if (stream_commit(b.job.stream) != 0)
        return fail(b.report, "cannot be committed to the disk (its RBT)");
    return 1;
}

// Moves [first, last) are committed: they count.
void count_batch(batch_state& b, uint32_t first, uint32_t last)
{
    pack_report* r = b.report;
    for (uint32_t m = first; m < last; m++) {
        const pack_move& mv = b.job.plan->moves[m];
        uint32_t p = b.position_of[mv.rbt_index];
        if (!b.counted[p]) {
            b.counted[p] = true;
            r->clusters_moved++;
        }
        r->bytes_moved += uint64_t(mv.sector_count) * b.bps;
    }
    r->batches_done++;
}

}  // namespace

int16_t run_batches(const batch_job& job, pack_report* r)
{
    batch_state b{job, r, job.table->bytes_per_sector, stream_handle(job.stream), {}, {}, {}, {}, {}, {}, {}};
    const uint32_t rbt_size = uint32_t(job.rbt->size());
    b.window.reset(new uint8_t[window_bytes]);
    b.staging.reset(new uint8_t[window_bytes]);
    b.dirty.resize((rbt_size + b.bps - 1) / b.bps);
    b.bar.on = job.progress;
    b.bar.total = r->bytes_to_move;
    b.bar.started = b.bar.shown = dos_clock_ms();
    b.counted.assign(job.live->size(), false);
    b.position_of = pack_positions(*job.live);
    const std::vector<uint32_t>& ends = job.plan->batch_ends;
    uint32_t first = 0;
    for (uint32_t k = 0; k < ends.size(); k++) {
        int sig = brk_pending();
        if (sig) {
            b.bar.show(true);
            r->status = PACK_INTERRUPTED;
            r->signal = sig;
            return 1;
        }
        if (!copy_batch(b, first, ends[k]) || !write_entries(b, first, ends[k]))
            return 0;
        count_batch(b, first, ends[k]);
        first = ends[k];
    }
    b.bar.show(true);
    r->status = PACK_DONE;
    return 1;
}
