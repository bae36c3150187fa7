// Packing, in the order of a run (the caller holds the volume's lock):
//
//   1. load     the volume's record as dvcheck loads it: drive table, RBT,
//               FAT, the live entries;
//   2. check    once, on the record: an error dvcheck finds (the file's
//               length disagreeing with its table among them), a geometry
//               of 0 or a layout fault refuses the volume, untouched; of
//               the record the run keeps the drive table, the length and
//               the live clusters, and lets go of the rest;
//   3. open     the read-only attribute noted and cleared for the run, the
//               file opened (for reading only at --dry-run); a user who
//               may not write it is refused here (noted at --dry-run);
//   4. plan     the front read through the run's stream (the bytes the
//               check passed), the batches of moves within the run's
//               file-size limit, the trim limits before and after and at
//               each batch boundary (the volume's own, whoever runs it),
//               the plan held to the batch rules;
//   5. batches  for each batch: copy every cluster to its destination,
//               commit; patch the entries in the RBT image, write the RBT
//               sectors that hold them, commit; then look for a break
//               request (pack/batches.h);
//   6. finish   the limit the committed RBT gives; the file closed and its
//               read-only attribute given back.
#include "volume/pack/pack.h"

#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/stream.h"
#include "volume/core/holders.h"
#include "volume/core/probe.h"
#include "volume/inspect/load.h"
#include "volume/pack/batches.h"
#include "volume/pack/front.h"
#include "volume/pack/limit.h"
#include "volume/pack/plan.h"
#include "volume/pack/rules.h"

namespace {

// What the phases of a run hand on.
struct pack_run {
    const char* path;
    const pack_options& options;
    pack_report* report;
    drive_table table{};               // the volume as checked: its drive table,
    uint32_t file_length = 0;          //   the file's length
    std::vector<pack_cluster> live{};  //   and the live clusters, where the plan starts
    bool read_only = false;            // the attribute the run found
    pack_front front{};
    std::vector<uint8_t> rbt{};        // the RBT region, patched batch by batch
    pack_plan plan{};
};

int16_t fail(pack_run& run, const std::string& why)
{
    run.report->status = PACK_FAILED;
    run.report->error = why;
    return 0;
}

// --- 1. load ------------------------------------------------------------------

int16_t load(pack_run& run, volume_record* rec)
{
    load_status loaded = load_volume(run.path, rec);
    return loaded == LOAD_OK ? 1 : fail(run, load_status_text(loaded));
}

// --- 2. check: a damaged map is never moved on ------------------------------------

int16_t check(pack_run& run, const volume_record& rec)
{
    std::string why = pack_refusal(rec);
    if (!why.empty())
        return fail(run, why);
    run.table = rec.table;
    run.file_length = uint32_t(rec.file_length);  // the check refuses a file of 4 GiB or more
    run.live = pack_record_live(rec);
    return 1;
}

// --- 3. open: the attribute; the caller opens the file ------------------------------

// Whether this user may pack the file: write it, or (a read-only file)
// clear its attribute first.
bool may_write(const char* path, bool read_only)
{
    const uint16_t rights = file_rights(path);
    return (rights & (read_only ? DOS_MAY_CHANGE_ATTR : DOS_MAY_WRITE)) != 0;
}

int16_t clear_read_only(pack_run& run)
{
    uint16_t attr = 0;
    if (dos_getfileattr(run.path, &attr) != 0)
        return fail(run, "cannot have its attributes read");
    run.read_only = (attr & DOS_ATTR_READONLY) != 0;
    run.report->write_access = may_write(run.path, run.read_only);
    if (run.options.dry_run)
        return 1;
    if (!run.report->write_access)
        return fail(run, "cannot be opened for writing: permission denied");
    if (run.read_only && dos_change_readonly(run.path, 0) != 0)
        return fail(run, "cannot have its read-only attribute cleared");
    return 1;
}

// --- 4. plan -----------------------------------------------------------------------

int16_t plan(pack_run& run, dos_stream* s)
{
    if (!pack_read_front(s, run.path, &run.front))
        return fail(run, "cannot be read (its drive table, RBT and FAT)");
    // the plan and its limits are the volume's own, whoever runs it: DVTRIM
    // as the file's owner would run it (within this run's file-size limit)
    run.front.rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    // the check holds for these bytes: the same table over the same length
    // puts the RBT, FAT and data where the check found them
    if (run.front.file_length != run.file_length || std::memcmp(&run.front.table, &run.table, DRIVE_TABLE_SIZE) != 0)
        return fail(run, "was changed by another program after its check: it is left as it was");
    uint32_t at = 0, size = 0;
    pack_front_rbt(run.front, &at, &size);
    run.rbt.assign(run.front.bytes.begin() + at, run.front.bytes.begin() + at + size);
    pack_plan& p = run.plan;
    plan_pack(run.front, run.live, &p, run.options.batch_moves);
    if (p.undecided)
        return fail(run, "is left as it was: the host ran out of memory while the plan's limits were found");
    std::string fault = pack_plan_fault(&run.table, run.live, p);
    if (!fault.empty())
        return fail(run, "is left as it was: the plan broke a rule (" + fault + "), an internal error");
    pack_report* r = run.report;
    r->trim_max_kb_before = p.trim_max_kb_before;
    r->clusters_to_move = p.clusters_to_move;
    r->bytes_to_move = p.sectors_to_move * run.table.bytes_per_sector;
    r->batches = uint32_t(p.batch_ends.size());
    r->lower_after = p.lower_after;
    return 1;
}

// --- 6. finish -----------------------------------------------------------------------

// The limit of the layout the committed RBT names: the plan's own when
// every batch ran.
void limit_after(pack_run& run)
{
    pack_report* r = run.report;
    r->trim_max_kb = r->batches_done == r->batches
                         ? run.plan.trim_max_kb_after
                         : pack_trim_max_kb(run.front, pack_layout_after(run.live, run.plan, r->batches_done));
    if (r->trim_max_kb < 0)
        r->trim_max_kb = -1;  // none, or not found
}

// The read-only attribute given back once the file is closed.
pack_status give_back_read_only(pack_run& run, pack_status status)
{
    if (!run.options.dry_run && run.read_only && dos_change_readonly(run.path, 1) != 0 && status != PACK_FAILED) {
        run.report->error = "cannot have its read-only attribute set again";
        run.report->status = status = PACK_FAILED;
    }
    return status;
}

// Phases 4 to 6 on the open file, but the attribute.
pack_status run_on(pack_run& run, dos_stream* s)
{
    if (!plan(run, s))
        return PACK_FAILED;
    if (run.options.dry_run || run.plan.moves.empty()) {
        run.report->trim_max_kb = run.plan.trim_max_kb_after;
        run.report->status = PACK_DONE;
        return PACK_DONE;
    }
    const batch_job job{s, &run.table, &run.plan, &run.rbt, &run.live, run.options.progress};
    if (!run_batches(job, run.report))
        return PACK_FAILED;
    limit_after(run);
    return run.report->status;
}

}  // namespace

pack_status pack_volume(const char* path, const pack_options& options, pack_report* report)
{
    *report = pack_report();
    pack_run run{path, options, report};
    {
        volume_record rec;  // let go before the plan
        if (!load(run, &rec) || !check(run, rec))
            return PACK_FAILED;
    }
    if (!clear_read_only(run))
        return PACK_FAILED;
    pack_status status = PACK_FAILED;
    {
        held_stream s(stream_open(path, options.dry_run ? "rb" : "r+b"));
        if (!s)
            fail(run, "cannot be opened for writing");
        else
            status = run_on(run, s.get());
    }
    return give_back_read_only(run, status);
}
