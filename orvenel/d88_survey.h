// What a conversion of the open D88 image keeps and leaves behind, counted
// from the reader's walks of its tracks: the conversion's own walks for the
// tracks it uses, the track table alone for the others. And what --info
// prints of a D88 image.
#ifndef ORVENEL_D88_SURVEY_H
#define ORVENEL_D88_SURVEY_H

#include <cstdint>
#include <cstdio>

#include "d88_reader.h"
#include "front_end.h"

// The records of tracks, each record counted once: the second and later
// records of a number first, then by the number of the first.
struct D88SectorTally {
    uint64_t carried;          // numbered 1 to 16, within the first record's count: each fills a slot
    uint64_t outsideSlots;     // numbered 0 or above 16
    uint64_t outsideBytes;     // their data bytes that the file holds
    uint64_t pastCount;        // after the first record's sectorCount records, or numbered above it
    uint64_t pastCountBytes;
    uint64_t repeated;         // a number that an earlier record of the track has
    uint64_t repeatedBytes;
    uint64_t longSectors;      // carried, and the file holds more than 256 of their bytes
    uint64_t longBytes;        // the bytes past the first 256
    uint64_t shortSectors;     // carried, dataSize below 256: the slot is padded with zeros
    uint64_t cutShort;         // records that the end of the file cuts short
};

struct D88LeftBehind {
    uint64_t keptSectors;           // slots filled, over the 80 P31 tracks
    uint64_t keptTracks;            // P31 tracks with at least one sector
    bool twoDD;                     // the 2DD mapping: P31 track t is track index 2t
    uint64_t headOneTracks;         // 2DD: tracks of head 1
    uint64_t tracksPastCylinders;   // tracks beyond cylinder 39 (2D) or 79 (2DD)
    D88SectorTally sectors;         // of the tracks the conversion uses
};

// Adds the records of one walked track to a tally.
void TallyD88Track(const D88TrackSectors& track, D88SectorTally* tally);

// Counts what converting the open image keeps and leaves behind. A track
// that the conversion does not use counts when it holds a whole record and
// shares its offset with no track the conversion uses; tracks that share an
// offset count once. Walks the used tracks that no search has walked yet.
void TallyD88Conversion(D88LeftBehind* leftBehind);

// The notice of what was left behind (NOTICE_CAPACITY bytes), or an empty
// text when the image carries everything.
void DescribeD88LeftBehind(const D88LeftBehind& leftBehind, char* notice);

// Prints what the open image holds, track by track, and what a conversion
// would keep and leave behind. Walks every track present.
ConversionResult PrintD88Description(FILE* description);

#endif
