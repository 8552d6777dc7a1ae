#ifndef VELQUOR_P31_TO_D88_H
#define VELQUOR_P31_TO_D88_H

#include <cstdio>

#include "front_end.h"

// Writes the single-sided D88 image of a P31 image: the header, the track
// table and the head-0 tracks of cylinders 0 to 39, taken from the even P31
// tracks. Reads the input from its current position, front to back, never
// beyond 655,360 bytes; input that a short file does not deliver is taken as
// zero bytes. Stops at the first read error or failed write.
ConversionResult ConvertP31ToD88(FILE* input, FILE* output);

#endif
