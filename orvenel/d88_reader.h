// The D88 reader: one reading context per process over the open D88 file.
// It loads the header, finds a sector by its number among its own track's
// records, and hands out that sector's data one byte at a time.
#ifndef ORVENEL_D88_READER_H
#define ORVENEL_D88_READER_H

#include <cstdint>
#include <cstdio>

#include "image_layouts.h"
#include "platform.h"

// Bytes the reader takes from the file at a time.
constexpr size_t D88_READ_WINDOW_SIZE = 16384;
// Distinct sector numbers a record can carry.
constexpr size_t D88_SECTOR_IDS = 256;

// The sectors of one track as its walk found them. The walk reads the
// track's records in file order up to the next track in the file or the end
// of the file; of these, only the first sectorCount records are the track's
// sectors, and of those only the first record of each number is found. Past
// the count, the walk ends at a record of 16 zero bytes (padding) or one with
// another cylinder or head than the first record's (left of another track).
struct D88TrackSectors {
    // For each sector number, where the first record that carries it starts
    // (0: not in the track), and that record's dataSize.
    uint64_t recordOffsets[D88_SECTOR_IDS];
    uint16_t dataSizes[D88_SECTOR_IDS];
    uint16_t sectorCount;  // of the track's first record: no higher number is found

    // What else the walk met, for telling the user what is left behind.
    uint64_t records;             // whole records (their 16 bytes are in the file)
    uint64_t recordsPastCount;    // whole records after the first sectorCount ones, padding not counted
    uint64_t bytesPastCount;      // their data bytes that the file holds
    uint64_t repeatedRecords;     // within the count, a number that an earlier record has
    uint64_t repeatedBytes;       // their data bytes that the file holds
    bool cutShort;                // the file ends inside the last record or its data
    bool recordCutShort;          // the file ends inside the last record's own 16 bytes
    uint16_t smallestDataSize;    // of the whole records
    uint16_t largestDataSize;
    uint8_t numbersSeen[D88_SECTOR_IDS / 8];      // bit per number: a whole record has it
    uint8_t numbersRepeated[D88_SECTOR_IDS / 8];  // bit per number: repeated within the count
    // Bit per number, of the record found for it: marks that a P31 slot has
    // no room for.
    uint8_t numbersDeleted[D88_SECTOR_IDS / 8];        // a deleted-data mark
    uint8_t numbersWithReadError[D88_SECTOR_IDS / 8];  // a status that tells of a read error
    uint8_t numbersSingleDensity[D88_SECTOR_IDS / 8];  // recorded in single density
};

// True when the bit of the number is set in a set of sector numbers.
inline bool HasSectorNumber(const uint8_t* numbers, size_t number) {
    return (numbers[number / 8] >> (number % 8)) & 1;
}

// Most disks that one D88 file holds; a set of more is read as this many,
// the last running to the end of the file.
constexpr size_t D88_MAX_DISKS = 99;

// One disk of the file, as its header says it.
struct D88Disk {
    uint64_t start;   // where its header starts in the file
    uint64_t length;  // up to the next disk, or to the end of the file
    uint8_t name[D88_DISK_NAME_SIZE];  // the last byte always zero
    uint8_t writeProtect;
    uint8_t mediaType;
};

struct D88Reader {
    D88Header header;
    D88SectorHeader currentSector;  // the record of the sector found last
    uint16_t dataPos;                // data bytes of that sector handed out so far
    FILE* stream;                    // null when no file is open

    // A D88 file may hold several disks back to back. Every offset the
    // reader takes or gives is counted from the start of the disk being
    // read, as the disk's own track table counts them, and its bytes end
    // where the next disk starts (or at the end of the file): each disk
    // reads as the file of its bytes alone would.
    uint64_t fileLength;  // of the whole file
    uint64_t diskStart;   // where the disk being read starts in the file
    uint64_t diskLength;  // its bytes: up to the next disk, or the end of the file
    uint64_t dataOffset;  // where the data of currentSector start
    bool readFailed;      // a read met an error, not just the end of the file

    // The disks of the file, in file order; one until D88SetDisks says more.
    D88Disk disks[D88_MAX_DISKS];
    size_t diskCount;
    size_t disk;  // the index of the disk being read

    // The bytes at windowStart of the file that the last block read got.
    uint64_t windowStart;
    size_t windowLength;
    uint8_t window[D88_READ_WINDOW_SIZE];

    // One walk per track offset at most, so that the time spent grows only
    // with the size of the file, whatever its track table says. walkOf[i] is
    // 1 + the entry of tracks that holds the walk of track index i (i itself,
    // or an earlier index at the same offset), or 0 before a search asks for
    // i. An entry of tracks is cleared when its walk starts, so a reset need
    // not touch it.
    uint8_t walkOf[D88_MAX_TRACKS];
    // The indices that were walked themselves, in the order of their walks.
    uint8_t walkedIndices[D88_MAX_TRACKS];
    size_t walkedCount;
    D88TrackSectors tracks[D88_MAX_TRACKS];
};

// Clears the reader; closes nothing.
void D88Reset();
// Opens the file and loads its header. 1 on success; on 0 a stream that was
// opened stays open until D88Close.
int D88Open(const char* path, InputFacts* facts = nullptr);
// Loads the header from the start of the disk: 1 when the disk holds at
// least 684 bytes (bytes missing from the last track offset read as 0xFF).
int D88LoadHeader();
// Makes the length bytes of the file from start on the disk that is read,
// and loads its header. 1 when the header loaded; what was walked of the
// disk read before is forgotten.
int D88SelectDisk(uint64_t start, uint64_t length);
// Takes the disks of the open file to start at the offsets given, in file
// order, the first at 0 (count of them, 1 to D88_MAX_DISKS), notes what
// each one's header says, and selects the first.
void D88SetDisks(const uint64_t* starts, size_t count);
// Reads the disk at index of the file's disks from now on: 1 when its header loaded.
int D88ReadDisk(size_t index);
// Closes the file if one is open; the other fields keep their values.
void D88Close();
// Reads the record at the given offset into currentSector and points the data
// at the bytes behind it. 1 when the whole record is in the file; bytes past
// the end read as 0xFF.
int D88ReadSectorHeader(uint64_t offset);
// The next data byte of the sector found last: its own bytes (0xFF where the
// file ends inside them), then zero bytes once its dataSize is handed out.
// 0xFF when no file is open.
uint8_t D88ReadByte();
// The next count data bytes of the sector found last, as count calls of
// D88ReadByte would give them.
void D88ReadBytes(uint8_t* destination, size_t count);
// Finds the sector numbered R in the track at trackIndex and makes it the
// current sector. 1 when found. Only the track's own records are searched:
// those read in file order from its offset, up to the count of records given
// by the first record's sectorCount, the start of the next track in the file,
// or the end of the file, whichever comes first.
int D88SeekSector(int trackIndex, int R);
// The walk of the track at trackIndex, made now unless an earlier search or
// call made it; null when no file is open, the index lies outside the table
// or the track is absent (offset 0).
const D88TrackSectors* D88WalkedTrack(int trackIndex);
// The data bytes that the disk holds of a record's dataSize bytes of data
// at dataOffset: fewer where the disk ends inside them.
uint64_t D88BytesHeld(uint64_t dataOffset, uint16_t dataSize);
// The mediaType of the loaded header; 0 until one is loaded.
uint8_t D88MediaType();
// 1 when a read from the file has failed since the open.
int D88ReadFailed();
// The reader's state, for inspection.
const D88Reader& D88State();

#endif
