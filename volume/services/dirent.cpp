#include "volume/services/dirent.h"

#include <cstring>

#include "platform/console.h"
#include "volume/format/fat.h"
#include "volume/services/services.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The index of the first matching entry, or -1.
int32_t find_entry(const dir_entry* dir, const char* name, const char* ext, uint16_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (match_name(dir[i].name, name, 8) && match_name(dir[i].ext, ext, 3))
            return int32_t(i);
    }
    return -1;
}

void print_entry(const dir_entry* e)
{
    con_printf("\n%.8s.%.3s\t", e->name, e->ext);
    con_printf("clst:%0u,size:%0lu", unsigned(e->start_cluster), (unsigned long)e->file_size);
}

// A cluster number a chain may hold: 2 up to the last entry of the image,
// below the reserved values of the FAT's width.
bool chain_cluster_ok(uint16_t c, int16_t fat12, int32_t last_entry)
{
    uint16_t reserved = fat12 ? 0x0FF0 : 0xFFF0;
    return c >= 2 && int32_t(c) <= last_entry && c < reserved;
}

}  // namespace

int16_t parse_file_path(const char* path, path_parts* parts, int16_t debug_level)
{
    std::memset(parts, 0, sizeof *parts);
    uint32_t start = 0;
    if (path[0] != '\0' && path[1] == ':') {
        parts->drive = path[0];
        start = 2;
    }
    // name end: the first ".", space or end of string below position 91
    uint32_t end = start;
    while (end < PATH_SCAN_LIMIT && path[end] != '.' && path[end] != ' ' && path[end] != '\0')
        end++;
    if (end >= PATH_SCAN_LIMIT) {
        std::memset(parts, 0, sizeof *parts);
        return 0;
    }
    uint32_t ext_at = path[end] == '\0' ? end : end + 1;

    // name start: back over at most eight characters to a separator
    uint32_t name_at = end;
    for (uint32_t steps = 0; steps < 8; steps++) {
        if (name_at == 0)
            break;
        char c = path[name_at - 1];
        if (c == '\\' || c == ':' || c == '\0' || c == ' ')
            break;
        name_at--;
    }
    if (name_at - start > PATH_DIR_MAX) {
        std::memset(parts, 0, sizeof *parts);
        return 0;
    }

    for (uint32_t i = 0; i < 3; i++) {
        parts->ext[i] = upper(path[ext_at + i]);
        if (path[ext_at + i] == '\0')
            break;
    }
    for (uint32_t i = name_at; i < end; i++)
        parts->name[i - name_at] = upper(path[i]);
    if (name_at > start) {
        std::memcpy(parts->dir_path, path + start, name_at - start);
        parts->dir_path[name_at - start] = '\0';
        parts->has_subdir = 1;
    }
    if (debug_level & 1) {
        con_printf("\nPF: Drive %c\n", parts->drive);
        con_printf("\nPF: File name %.8s\n", parts->name);
        con_printf("\nPF: File extension %.3s\n", parts->ext);
        con_printf("\nPF: File path %s\n", parts->dir_path);
        con_printf("\nPF: %s\n", parts->has_subdir == 1 ? "Subdirectory" : " No Subdirectory");
    }
    return 1;
}

int16_t match_name(const char* field, const char* wanted, uint16_t n)
{
    bool ended = false;
    for (uint16_t i = 0; i < n; i++) {
        if (!ended && wanted[i] == '\0')
            ended = true;
        char w = ended ? ' ' : wanted[i];
        if (w != field[i])
            return 0;
    }
    return 1;
}

uint16_t find_start_cluster(const dir_entry* dir, const char* name, const char* ext, uint16_t count)
{
    int32_t i = find_entry(dir, name, ext, count);
    return i >= 0 ? uint16_t(dir[i].start_cluster) : 0;
}

int16_t update_entry_size(dir_entry* dir, const char* name, const char* ext, uint16_t count,
                          uint32_t new_size, int16_t debug_level)
{
    int32_t i = find_entry(dir, name, ext, count);
    if (i < 0)
        return 0;
    dir[i].file_size = new_size;
    if (debug_level & 1)
        con_printf("\nUF: newfilesize is %lu\n", (unsigned long)new_size);
    return 1;
}

void list_dir_entries(const dir_entry* dir, uint16_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (dir[i].name[0] != '\0')
            print_entry(&dir[i]);
    }
}

dir_entry* show_dir_entry(dir_entry* dir, uint16_t last_index, uint16_t index)
{
    if (index > last_index)
        return nullptr;
    print_entry(&dir[index]);
    return dir[index].name[0] != '\0' ? &dir[index] : nullptr;
}

// The first walk, changing nothing: every link must name a cluster inside
// the image, and a chain with more links than the image has entries loops
// back on itself.
static bool chain_is_sound(uint16_t first, int16_t fat12, const uint8_t* fat, int32_t last_entry)
{
    if (!chain_cluster_ok(first, fat12, last_entry))
        return false;
    uint32_t links = 0;
    for (uint16_t c = first;;) {
        uint16_t v = get_fat_entry(c, fat12, fat);
        if (v >= FAT_EOF_FIRST)
            return true;
        if (!chain_cluster_ok(v, fat12, last_entry) || ++links > uint32_t(last_entry))
            return false;
        c = v;
    }
}

int16_t trim_cluster_chain(const dos_services* services, const dir_entry* dir, const char* name,
                           const char* ext, uint16_t count, uint8_t* fat, uint32_t fat_len,
                           int16_t debug_level)
{
    uint16_t first = find_start_cluster(dir, name, ext, count);
    if (first == 0)
        return TRIM_CHAIN_NOT_FOUND;
    if (debug_level & 1)
        con_printf("\nStarting cluster is %u\n\n", unsigned(first));

    int16_t fat12 = services->fat12_flag;
    if (!chain_is_sound(first, fat12, fat, fat_last_entry(fat_len, fat12)))
        return TRIM_CHAIN_STOPPED;

    // Second walk: keep k clusters, end the chain at the k-th, free the rest.
    uint16_t k = services->chain_keep_clusters;
    uint32_t i = 1;
    for (uint16_t c = first;; i++) {
        uint16_t v = get_fat_entry(c, fat12, fat);
        if (v >= FAT_EOF_FIRST) {
            if (i > k)
                put_fat_entry(c, fat12, fat, 0, debug_level);
            return TRIM_CHAIN_DONE;
        }
        if (debug_level & 1)
            con_printf("<%u> ", unsigned(v));
        if (i == k)
            put_fat_entry(c, fat12, fat, 0xFFFF, debug_level);
        else if (i > k)
            put_fat_entry(c, fat12, fat, 0, debug_level);
        c = v;
    }
}
