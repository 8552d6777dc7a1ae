// What a conversion of the open D88 image keeps and leaves behind, counted
// from the reader's walks of its tracks: the conversion's own walks for the
// tracks it uses, the track table alone for the others; what looks wrong with
// the file (no D88 image at all, a wrong size field, tracks past its end).
// And what --info prints of a D88 image.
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
    uint64_t deletedMarks;     // carried, with a deleted-data mark
    uint64_t readErrors;       // carried, with a status that tells of a read error
    uint64_t singleDensity;    // carried, recorded in single density
    uint64_t cutShort;         // records that the end of the file cuts short
    uint64_t missing;          // within the first record's count, past the end of the file
};

// The shape of the open image's track table (D88TableShapeOf).
D88TableShape D88TrackTable();

// True when the entry of the track table at index is a track: within the
// table's true length, not 0, and pointing past the header. Tracks that the
// table does not hold are no tracks of the image, and are neither listed nor
// counted; the conversion reads the table as it always has (the entries
// concerned lie beyond every track that either mapping uses).
bool IsD88Track(const D88TableShape& table, size_t index);

struct D88LeftBehind {
    uint64_t keptSectors;           // slots filled, over the 80 P31 tracks
    uint64_t keptTracks;            // P31 tracks with at least one sector
    bool twoDD;                     // the 2DD mapping: P31 track t is track index 2t
    uint64_t headOneTracks;         // 2DD: tracks of head 1
    uint64_t tracksPastCylinders;   // tracks beyond cylinder 39 (2D) or 79 (2DD)
    D88SectorTally sectors;         // of the tracks the conversion uses

    // What the file itself looks like, for the lines that say that it may
    // not be a D88 image, or that it is damaged.
    uint64_t fileLength;            // of the disk: its bytes in the file
    bool inSet;                     // one of several disks in the file
    bool lastInSet;                 // the last of them, which the end of the file ends
    uint32_t diskSize;              // the header's size field
    uint8_t mediaType;
    bool mediaTypeIsD88s;           // 2D, 2DD, 2HD, 1D or 1DD
    bool namesATrack;               // a track present in the table
    bool leadsToARecord;            // a track's offset has a whole record there, not 16 zero bytes
    uint64_t usedRecords;           // whole records in the tracks the conversion uses
    uint64_t missingTracks;         // P31 tracks whose D88 track lies at or past the end of the file
};

// Adds the records of one walked track to a tally.
void TallyD88Track(const D88TrackSectors& track, D88SectorTally* tally);

// Counts what converting the open image keeps and leaves behind, and what
// the file looks like. A track that the conversion does not use counts when
// it is a track of the table, holds a whole record and shares its offset
// with no track the conversion uses; tracks that share an offset count once.
// Walks the used tracks that no search has walked yet, and walks no other;
// reads the first record of the table's tracks until one is not padding.
void TallyD88Conversion(D88LeftBehind* leftBehind);

// The notice of what was left behind (NOTICE_CAPACITY bytes), or an empty
// text when the image carries everything.
void DescribeD88LeftBehind(const D88LeftBehind& leftBehind, char* notice);

// The notice's lines, one to a line (a '\n' between them), into notice
// (NOTICE_CAPACITY bytes): whether the file may not be a D88 image; the kind
// of disk, where a P31 image can't hold it; whether its size field alone is
// wrong; what is missing past the end of the file; and what was left behind.
// An empty text when there is nothing to say. Returns true when a line tells
// of damage (read errors among them), of a kind of disk that a P31 image
// can't hold, or that the file may not be a D88 image.
bool DescribeD88Conversion(const D88LeftBehind& leftBehind, char* notice);

// Prints what the open file holds, disk by disk: each disk's number, name,
// write protection and where it starts, then its tracks, track by track, and
// what a conversion would keep and leave behind. Walks every track present.
ConversionResult PrintD88Description(FILE* description);

// Finds the disks of the open file and makes the reader read the first. A
// disk follows another where that one's size field says it ends, when a whole
// header stands there and checks out as a D88 header (a media type of D88's,
// a track table naming a track that starts with a sector record); each disk
// runs to the next, the last to the end of the file. A size field of less
// than a header's length, or one that leaves no room for a whole header
// before the end of the file, ends the set there.
void FindD88Disks();

// The disk name of a header (17 bytes, ending in a zero) as text, in quotes:
// ASCII and Shift-JIS decoded, any other byte escaped as \xHH, control
// characters as printed names are; "no name" for an empty one.
void AppendD88DiskName(char* text, size_t capacity, const uint8_t* name);

#endif
