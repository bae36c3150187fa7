// dvinfo --map and --map=svg: the volume's sector map (volume/inspect/
// sector_map.h) drawn as text, coloured on a terminal, or as an SVG
// document.
#pragma once
#include <string>

#include "volume/inspect/sector_map.h"

// The text form: the scale's line, the rows, the legend.  `colour`: ANSI
// colours around the cells and the legend's marks.
std::string map_text(const sector_map& map, unsigned bytes_per_sector, bool colour);
// The SVG document: the file name and the scale at the top, the cells, the
// legend.
std::string map_svg(const sector_map& map, unsigned bytes_per_sector, const std::string& path);
