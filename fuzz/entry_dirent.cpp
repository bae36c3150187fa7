/*
 * Cuts one input into a path, a directory and a FAT, and runs the directory services on them in
 * memory, with no image file. Each part takes its bytes from where the one before stopped, and the
 * FAT gets what is left. The services run only if the path parses; both blocks are freed either
 * way.
 */
#include "fuzz/common.h"
#include "fuzz/entries.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory.h"
#include "volume/services/dirent.h"
#include "volume/services/services.h"

using namespace fz;

int fuzz_dirent(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    uint8_t flags = data[0];
    uint16_t keep = data[1];
    uint16_t count = uint16_t(data[2] | data[3] << 8);
    size_t dir_entries = data[4];
    size_t at = 5;
    std::string path;
    while (at < size && data[at] != 0 && path.size() < 300)
        path += char(data[at++]);
    if (at < size)
        at++;
    size_t dir_bytes = dir_entries * sizeof(dir_entry);
    // A directory longer than the rest is cut to whole entries: with 32-byte entries, 100 bytes
    // left hold 3.
    if (size - at < dir_bytes)
        dir_bytes = (size - at) / sizeof(dir_entry) * sizeof(dir_entry);
    uint16_t entries = uint16_t(dir_bytes / sizeof(dir_entry));
    if (count > entries)
        count = entries;
    // exact-size blocks, so that a read past either image is caught
    dir_entry* dir = static_cast<dir_entry*>(std::calloc(entries ? entries : 1, sizeof(dir_entry)));
    std::memcpy(dir, data + at, dir_bytes);
    at += dir_bytes;
    uint32_t fat_len = uint32_t(size - at);
    uint8_t* fat = static_cast<uint8_t*>(std::malloc(fat_len ? fat_len : 1));
    std::memcpy(fat, data + at, fat_len);

    // Bits 1 and 2 of flags add up: 6 gives level 9.
    int16_t debug = int16_t(flags & 2 ? 1 : 0) | int16_t(flags & 4 ? 8 : 0);
    dos_services services;
    services.fat12_flag = flags & 1;
    services.chain_keep_clusters = keep;
    path_parts parts;
    if (parse_file_path(path.c_str(), &parts, debug)) {
        (void)match_name(dir[0].name, parts.name, 8);
        (void)find_start_cluster(dir, parts.name, parts.ext, count);
        update_entry_size(dir, parts.name, parts.ext, count, uint32_t(size), debug);
        list_dir_entries(dir, count);
        if (count > 0)
            show_dir_entry(dir, uint16_t(count - 1), uint16_t(keep % (count + 1)));
        trim_cluster_chain(&services, dir, parts.name, parts.ext, count, fat, fat_len, debug);
    }
    std::free(dir);
    std::free(fat);
    return 0;
}
