// What a P31 image holds beyond what a single-sided D88 image can carry: its
// odd tracks, the second halves of its slots, and bytes past a whole image.
// Filled track by track as the image is read, by the conversion or by --info.
#ifndef VELQUOR_P31_SURVEY_H
#define VELQUOR_P31_SURVEY_H

#include <cstdint>
#include <cstdio>

#include "front_end.h"
#include "image_layouts.h"

struct P31Survey {
    // Per P31 track: whether any of its bytes is not zero, and how many of its
    // slots hold a byte that is not zero in their second half.
    bool trackHoldsData[P31_TRACKS];
    uint8_t secondHalvesHoldingData[P31_TRACKS];
    uint64_t bytesRead;  // of the first 655,360: fewer when the input is shorter
    bool lengthKnown;    // the input's length could be measured (a pipe's can't)
    uint64_t length;
    // The input's first bytes, zero where it is shorter: a D88 header, where
    // the file is a D88 image under a P31 name.
    uint8_t leadingBytes[D88_HEADER_SIZE];
};

// What the conversion leaves behind, counted from a survey.
struct P31LeftBehind {
    uint64_t oddTracks;       // odd tracks holding data
    uint64_t secondHalves;    // slots of the even tracks whose second half holds data
    uint64_t bytesPastImage;  // input bytes after the first 655,360
};

// Clears the survey before the first track.
void StartP31Survey(P31Survey* survey);

// Reads P31 track number track (8,192 bytes) from the input into bytes and
// notes it in the survey. What the input does not deliver is zero. Returns 0
// on a read error, not at the end of the input.
int ReadP31Track(FILE* input, size_t track, uint8_t* bytes, P31Survey* survey);

// Measures the input once its 80 tracks have been read. Leaves the input's
// position anywhere.
void FinishP31Survey(FILE* input, P31Survey* survey);

// Reads the whole image from the input's start into the survey; writes nothing.
ConversionResult SurveyP31Image(FILE* input, P31Survey* survey);

P31LeftBehind CountP31LeftBehind(const P31Survey& survey);

// The notice of what was left behind (NOTICE_CAPACITY bytes): "Left behind:
// 40 odd tracks, ...", or an empty text when nothing was.
void DescribeP31LeftBehind(const P31Survey& survey, char* notice);

// Where a P31 image shorter than 655,360 bytes leaves the D88 image made of
// it blank: what it lacks is taken as zero bytes.
struct P31Shortfall {
    size_t firstBlankCylinder;  // cylinders from this one to 39 are blank; 40: none
    bool cylinderBreaksOff;     // the cylinder before them lacks some of its sectors' bytes
    size_t wholeSectors;        // of that cylinder: sectors 1 to this one are whole
    bool sectorCutInside;       // the next sector holds some of its bytes, not all
};

P31Shortfall P31ShortfallOf(uint64_t length);

// The offset of the first track of a D88 image whose header the P31 image
// starts with, one that gives the file's own length as its size and a first
// track behind the header and inside the file; 0 when it does not.
uint64_t P31LooksLikeD88(const P31Survey& survey);

// The notice's lines, one to a line (a '\n' between them), into notice
// (NOTICE_CAPACITY bytes): whether the file may not be a P31 image; how much
// shorter or longer it is than one, and what that means for the D88 image;
// whether it is a blank disk; and what was left behind. An empty text when
// there is nothing to say. Returns true when a line tells that the file may
// not be a P31 image, or that the D88 image lacks bytes of its sectors.
bool DescribeP31Conversion(const P31Survey& survey, char* notice);

// What --info prints of a P31 image.
void PrintP31Description(const P31Survey& survey, FILE* description);

#endif
