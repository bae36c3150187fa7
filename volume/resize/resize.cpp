// Resizing, in the order of a run (the caller holds the volume's lock):
//
//   1. decide   the target's side; for a shrink, the request whose new end
//               (DVTRIM's new-end phase) ends the file at the largest length
//               not above the target, then DVTRIM's decision for it on the
//               volume as it lies, else on the layout after each batch of
//               dvpack's plan in turn, up to the first after which it
//               completes; for a growth, the request whose size arithmetic
//               (DVGROW's) ends it at the smallest length not below the
//               target, and DVGROW's decision for it;
//   2. pack     those batches, each committed (pack/batches.h), a break
//               request looked at before each;
//   3. resize   DVTRIM's or DVGROW's own phases for the request, muted,
//               every question answered N, without the final read-only
//               step; the attribute given back as it was found.
#include "volume/resize/resize.h"

#include <set>

#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "volume/core/holders.h"
#include "volume/format/volume.h"
#include "volume/grow/grow.h"
#include "volume/grow/limit.h"
#include "volume/pack/batches.h"
#include "volume/pack/limit.h"
#include "volume/pack/rules.h"
#include "volume/trim/limit.h"
#include "volume/trim/trim.h"

namespace {

// DVTRIM's decisions on the file itself, with this user's rights.
trim_source file_source(const volume_record& rec)
{
    trim_source s;
    s.path = rec.path.c_str();
    s.rights = file_rights(s.path);
    return s;
}

int16_t refuse(resize_plan* plan, const char* why, int16_t unreachable)
{
    plan->refusal = why ? why : "could not be decided: a read of the file failed";
    plan->unreachable = unreachable;
    return 0;
}

// A refusal of DVTRIM's that no other length or layout changes: its checks
// (a size disagreement), the user's rights, a file it cannot read.
bool about_the_file(const trim_outcome& o) { return o.refused_in == TRIM_AT_CHECKS || o.refused_in == TRIM_DECIDED; }

// The first `batches` batches of `full`, with what they move.
void take_prefix(const pack_plan& full, uint32_t batches, resize_plan* plan)
{
    pack_plan& p = plan->pack;
    p = pack_plan();
    const uint32_t end = full.batch_ends[batches - 1];
    p.moves.assign(full.moves.begin(), full.moves.begin() + end);
    p.batch_ends.assign(full.batch_ends.begin(), full.batch_ends.begin() + batches);
    std::set<uint32_t> clusters;
    for (const pack_move& m : p.moves) {
        clusters.insert(m.rbt_index);
        p.sectors_to_move += m.sector_count;
    }
    p.clusters_to_move = uint32_t(clusters.size());
    p.live_end_before = full.live_end_before;
    p.live_end_ideal = full.live_end_ideal;
    p.write_end = full.write_end;
    plan->clusters_to_move = p.clusters_to_move;
    plan->bytes_to_move = p.sectors_to_move * plan->front.table.bytes_per_sector;
}

// dvpack's plan, and the shortest prefix of its batches after which
// DVTRIM's decision for the plan's request completes.
int16_t plan_pack_prefix(const volume_record& rec, resize_plan* plan)
{
    const std::string why = pack_refusal(rec);
    if (!why.empty()) {
        plan->refusal = "needs packing, which dvpack refuses: " + why;
        return 0;
    }
    if (!pack_read_record_front(rec, &plan->front))
        return refuse(plan, "cannot be read (its drive table, RBT and FAT)", 0);
    // the plan is the volume's own, whoever runs it (as dvpack's); the
    // trim after it is this user's
    const uint16_t rights = plan->front.rights;
    plan->front.rights = DOS_MAY_WRITE | DOS_MAY_CHANGE_ATTR;
    plan->live = pack_record_live(rec);
    pack_plan full;
    plan_pack(plan->front, plan->live, &full);
    plan->front.rights = rights;
    if (full.undecided)
        return refuse(plan, "the host ran out of memory while the pack's limits were found", 0);
    const std::string fault = pack_plan_fault(&plan->front.table, plan->live, full);
    if (!fault.empty()) {
        plan->refusal = "the pack's plan broke a rule (" + fault + "), an internal error";
        return 0;
    }
    trim_outcome o;
    o.refusal = "packing moves nothing that lets DVTRIM go further";
    o.refused_in = TRIM_AT_LISTS;
    for (uint32_t k = 1; k <= full.batch_ends.size(); k++)
        if (pack_trim_decides(plan->front, pack_layout_after(plan->live, full, k), plan->request_kb, &o)) {
            take_prefix(full, k, plan);
            return 1;
        }
    return refuse(plan, o.refusal, about_the_file(o) ? 0 : 1);
}

int16_t decide_shrink(const volume_record& rec, resize_plan* plan)
{
    const trim_source source = file_source(rec);
    trim_outcome o;
    uint32_t final = 0;
    const int64_t kb = trim_request_for(source, plan->target, &final, &o);
    if (kb < 0)
        return refuse(plan, o.refusal, o.refused_in == TRIM_AT_NEW_END);
    plan->request_kb = uint32_t(kb);
    plan->length_after = final;
    if (trim_probe(source, plan->request_kb, &o))
        return 1;
    if (about_the_file(o))
        return refuse(plan, o.refusal, 0);
    if (!plan->may_pack)
        return refuse(plan, o.refusal, 1);
    return plan_pack_prefix(rec, plan);
}

// DVGROW's refusals that lie in the size asked: past the largest
// addressable size, the logical count, the host disk's room.
bool about_the_size(const grow_outcome& o)
{
    return o.refused_in == GROW_AT_GROWTH || o.refused_in == GROW_AT_FITS;
}

int16_t decide_grow(const volume_record& rec, resize_plan* plan)
{
    const char* path = rec.path.c_str();
    grow_outcome o;
    uint32_t final = 0;
    const int64_t kb = grow_request_for(path, plan->target, &final);
    if (kb < 0) {
        // no request reaches it; unless the volume refuses any growth
        if (!grow_decides(path, 0, &o) && !about_the_size(o))
            return refuse(plan, o.refusal, 0);
        return refuse(plan, "it would pass the largest length a request can reach", 1);
    }
    plan->request_kb = uint32_t(kb);
    plan->length_after = final;
    if (grow_decides(path, plan->request_kb, &o))
        return 1;
    return refuse(plan, o.refusal, about_the_size(o) ? 1 : 0);
}

}  // namespace

void resize_bounds_of(const volume_record& rec, const kb_limit& trim_max_kb, const kb_limit& trim_max_kb_packed,
                      const kb_limit& grow_max_kb, resize_bounds* bounds)
{
    const trim_source source = file_source(rec);
    uint32_t final = 0;
    *bounds = resize_bounds{rec.file_length, rec.file_length, rec.file_length};
    if (trim_max_kb_packed.known && trim_ends_at(source, trim_max_kb_packed.kb, &final))
        bounds->smallest = final;
    if (trim_max_kb.known && trim_ends_at(source, trim_max_kb.kb, &final))
        bounds->smallest_unpacked = final;
    if (grow_max_kb.known && grow_ends_at(rec.path.c_str(), grow_max_kb.kb, &final))
        bounds->largest = final;
}

int16_t resize_decide(const volume_record& rec, resize_plan* plan)
{
    plan->refusal.clear();
    plan->unreachable = 0;
    plan->pack = pack_plan();
    plan->clusters_to_move = 0;
    plan->bytes_to_move = 0;
    if (file_too_long(rec))
        return refuse(plan, "is a file of 4 GiB or more, which DVTRIM and DVGROW cannot measure", 0);
    plan->length_before = plan->length_after = uint32_t(rec.file_length);
    if (plan->target == rec.file_length) {
        plan->kind = RESIZE_UNCHANGED;
        return 1;
    }
    plan->kind = plan->target < rec.file_length ? RESIZE_SHRINK : RESIZE_GROW;
    return plan->kind == RESIZE_SHRINK ? decide_shrink(rec, plan) : decide_grow(rec, plan);
}

namespace {

int16_t fail(resize_report* r, const std::string& why)
{
    r->status = PACK_FAILED;
    r->error = why;
    return 0;
}

// The plan's batches on the file, open for writing.
int16_t pack(const char* path, const resize_plan& plan, bool progress, resize_report* r)
{
    held_stream s(stream_open(path, "r+b"));
    if (!s)
        return fail(r, "cannot be opened for writing");
    uint32_t at = 0, size = 0;
    pack_front_rbt(plan.front, &at, &size);
    std::vector<uint8_t> rbt(plan.front.bytes.begin() + at, plan.front.bytes.begin() + at + size);
    pack_report batches;
    batches.clusters_to_move = plan.clusters_to_move;
    batches.bytes_to_move = plan.bytes_to_move;
    batches.batches = uint32_t(plan.pack.batch_ends.size());
    const batch_job job{s.get(), &plan.front.table, &plan.pack, &rbt, &plan.live, progress};
    const int16_t ran = run_batches(job, &batches);
    r->clusters_moved = batches.clusters_moved;
    r->bytes_moved = batches.bytes_moved;
    r->batches_done = batches.batches_done;
    if (!ran)
        return fail(r, "failed while packing: " + batches.error + " (the batches before it stand; the volume is valid)");
    if (batches.status == PACK_INTERRUPTED) {
        r->status = PACK_INTERRUPTED;
        r->signal = batches.signal;
        return 0;
    }
    return 1;
}

// DVTRIM's or DVGROW's phases for the plan's request, muted.
int16_t resize_phases(const char* path, const resize_plan& plan, resize_report* r)
{
    muted_console quiet;
    volume_state vol;
    vol.path = path;
    const char* refusal = nullptr;
    int16_t ok = 0;
    uint32_t final = 0;
    if (plan.kind == RESIZE_SHRINK) {
        trim_plan trim;
        trim.requested_bytes = plan.request_kb << 10;
        trim.answer = answer_no;
        trim.keep_attribute = 1;
        ok = shrink_volume(&vol, &trim);
        refusal = trim.refusal;
        final = trim.final_file_size;
    } else {
        grow_run grow;
        grow.requested_bytes = plan.request_kb << 10;
        grow.keep_attribute = 1;
        ok = grow_volume(&vol, &grow);
        refusal = grow.refusal;
        final = grow.final_file_size;
    }
    const char* what = plan.kind == RESIZE_SHRINK ? "DVTRIM" : "DVGROW";
    if (!ok && refusal)
        return fail(r, std::string("was refused by ") + what + " after its plan: " + refusal);
    if (!ok)
        r->length_known = 0;
    if (!ok)
        return fail(r, std::string("failed in ") + what + "'s phases (a call to the host failed): run dvcheck on it");
    if (final != plan.length_after)
        return fail(r, "ended at " + std::to_string(final) + " bytes, not at the planned " +
                           std::to_string(plan.length_after) + ", an internal error");
    return 1;
}

}  // namespace

pack_status resize_run(const char* path, const resize_plan& plan, bool progress, resize_report* r)
{
    *r = resize_report();
    r->length_after = plan.length_before;
    if (plan.kind == RESIZE_UNCHANGED) {
        r->status = PACK_DONE;
        return r->status;
    }
    uint16_t attr = 0;
    if (dos_getfileattr(path, &attr) != 0) {
        fail(r, "cannot have its attributes read");
        return r->status;
    }
    const bool read_only = (attr & DOS_ATTR_READONLY) != 0;
    if (const int sig = brk_pending()) {
        r->status = PACK_INTERRUPTED;  // before the first write: nothing changed
        r->signal = sig;
        return r->status;
    }
    if (read_only && dos_change_readonly(path, 0) != 0) {
        fail(r, "cannot have its read-only attribute cleared");
        return r->status;
    }
    if ((plan.pack.batch_ends.empty() || pack(path, plan, progress, r)) && resize_phases(path, plan, r)) {
        r->status = PACK_DONE;
        r->length_after = plan.length_after;
    }
    // DVTRIM's and DVGROW's openings cleared it; it is given back as found
    if (read_only && dos_change_readonly(path, 1) != 0 && r->status != PACK_FAILED)
        fail(r, "cannot have its read-only attribute set again");
    return r->status;
}
