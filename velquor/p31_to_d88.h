#ifndef VELQUOR_P31_TO_D88_H
#define VELQUOR_P31_TO_D88_H

#include <cstdio>

#include "front_end.h"
#include "p31_survey.h"

// Writes the single-sided D88 image of a P31 image: the header, the track
// table and the head-0 tracks of cylinders 0 to 39, taken from the even P31
// tracks. Reads the input from its start, front to back, never beyond
// 655,360 bytes; input that a short file does not deliver is taken as zero
// bytes. Notes in the survey what the image holds that the D88 image can't
// carry; the input's length is measured, not read. Stops at the first read
// error or failed write.
ConversionResult ConvertP31ToD88(FILE* input, FILE* output, P31Survey* survey);

#endif
