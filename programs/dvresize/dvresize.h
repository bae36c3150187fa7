// dvresize: take a volume file to a length, packing as needed.
#pragma once
#include <cstdint>
#include <string>

int dvresize_main(int argc, char** argv);

// SIZE as given: a length, one more or less than the present one, or the
// smallest or largest the volume can reach.
struct size_operand {
    enum { LENGTH, MORE, LESS, MIN, MAX } form = LENGTH;
    uint64_t bytes = 0;
};
// SIZE read: digits with an optional K, M or G (powers of 1024, either
// case), after a + or a - for the relative forms; or "min", "max".  0 when
// it is none of these or passes 2^53.
int16_t parse_size_operand(const char* text, size_operand* size);
// A length in bytes with its suffix form: "41943040 (40M)", "897536
// (876.5K)"; the form in the largest of G, M and K of which the length is
// a whole or half multiple, none (the bytes alone) when there is none.
std::string length_text(uint64_t bytes);
