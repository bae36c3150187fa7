// The one integrity checker of the test suites: the rules every successful
// trim or grow (or DVGROW's cut) of a volume file must keep, stated by what
// may differ between the file before and after, and whether every live
// cluster still holds its data where its RBT entry names it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace integrity {

typedef std::vector<uint8_t> bytes;

// Layout of a volume as its (original) drive table gives it.
struct layout {
    uint32_t bps = 0, rbt_off = 0, rbt_len = 0, fat_off = 0, fat_len = 0, data_off = 0;
    uint16_t last_cluster = 0;
    bool fat12 = false;
};
layout layout_of(const bytes& file);

// Live clusters (entry index) of an RBT region: not empty, not deleted,
// index below last_cluster and within the region.
std::vector<uint32_t> live_clusters(const bytes& file, const layout& l);

// "" when every live cluster of `file` (by its own RBT) holds its builder
// pattern where its entry names it and inside the file; else what is wrong.
std::string clusters_intact(const bytes& file);

// "" when every live cluster that was whole in `before` is whole in `after`.
std::string clusters_kept(const bytes& before, const bytes& after);

// The rules of a successful trim of `before` into `after`: only the size
// fields of the drive table changed (by the volume size rule for the new
// length), at most one RBT entry's start sector, only bad marks freed in
// the FAT, only the moved cluster's new run in the data, every live cluster
// that was whole still whole, none in the last 64 KB block, read-only.  "" when they hold,
// else the first rule broken.
std::string check_trimmed(const bytes& before, const bytes& after, bool read_only);
// The same for a successful grow (or a check-2 cut): only the size fields,
// zeros appended, a cut that keeps every live cluster, read-only.
std::string check_grown(const bytes& before, const bytes& after, bool read_only);

}  // namespace integrity
