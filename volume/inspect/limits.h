// The limits of DVTRIM and DVGROW on a loaded volume, as dvinfo reports
// them: each a search over K whose every probe is the program's own
// decision asked from outside (trim/limit.h, grow/limit.h), success being
// monotone in K for both programs.
#pragma once
#include "volume/core/probe.h"
#include "volume/inspect/load.h"
#include "volume/trim/limit.h"

// Neither is asked of a file of 4 GiB or more (file_too_long), which the
// programs cannot measure.
//
// trim_max_kb: the largest K for which `dvtrim FILE K` ends with 0 (every
// question answered N), or none.  `front`: the volume's front held in
// memory as the decisions' source (trim_source's image), or null: each
// decision reads the file.
kb_limit trim_max_kb_of(const volume_record& rec, const trim_source* front);
// grow_max_kb: the same for `dvgrow FILE K`.
kb_limit grow_max_kb_of(const volume_record& rec);
