#ifndef ORVENEL_D88_TO_P31_H
#define ORVENEL_D88_TO_P31_H

#include <cstdio>

#include "front_end.h"

// Writes the P31 image of the D88 image that the reader holds open: 80
// tracks of 16 slots, always 655,360 bytes. Slot s of a track carries the
// first 256 bytes of the sector numbered s + 1 and 256 zero bytes; a sector
// that is not found leaves its slot all zero. P31 track t is D88 track index
// 2t on a 2DD image, t on any other. Stops at the first read error or failed
// write.
ConversionResult ConvertD88ToP31(FILE* output);

#endif
