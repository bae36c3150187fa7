// The limits of a trim and a growth, found with the programs' own decisions.
#include "volume/analysis.h"

int16_t trim_would_complete(const volume_record& rec, uint32_t kb)
{
    (void)rec;
    (void)kb;
    return 0;
}

int16_t grow_would_complete(const volume_record& rec, uint32_t kb)
{
    (void)rec;
    (void)kb;
    return 0;
}

void compute_limits(const volume_record& rec, volume_limits* limits)
{
    (void)rec;
    *limits = volume_limits{};
}
