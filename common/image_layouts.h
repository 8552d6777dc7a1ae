// Byte layouts of the two disk-image formats, and the little-endian helpers
// through which every multi-byte field is put and taken.
//
// D88 file
//   offset  length  field
//   0       17      diskName        text ending in a zero byte
//   17      9       reserved
//   26      1       writeProtect
//   27      1       mediaType       MEDIA_2D, MEDIA_2DD, ...
//   28      4       diskSize        length of the whole file
//   32      656     trackOffsets    164 x 32-bit absolute offsets, 0 = absent
//   688             tracks: each sector is a 16-byte record followed by
//                   dataSize bytes of data, the next record right behind
//
// D88 sector record (16 bytes)
//   0 cylinder   1 head   2 sectorId   3 sizeCode   4-5 sectorCount
//   6 density    7 deletedMark   8 status   9-13 reserved   14-15 dataSize
//
// P31 file: no header; 80 tracks x 16 slots x 512 bytes. Slot s of track t
// starts at t * 8192 + s * 512 and holds sector s + 1: 256 data bytes, then
// 256 bytes of filler.
//
// Track index i of the D88 table is cylinder i / 2, head i % 2.
#ifndef COMMON_IMAGE_LAYOUTS_H
#define COMMON_IMAGE_LAYOUTS_H

#include <cstddef>
#include <cstdint>

constexpr uint16_t GetU16LE(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

constexpr void PutU16LE(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

constexpr uint32_t GetU32LE(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

constexpr void PutU32LE(uint8_t* bytes, uint32_t value) {
    PutU16LE(bytes, static_cast<uint16_t>(value));
    PutU16LE(bytes + 2, static_cast<uint16_t>(value >> 16));
}

// D88 header.
constexpr size_t D88_DISK_NAME_OFFSET = 0;
constexpr size_t D88_DISK_NAME_SIZE = 17;
constexpr size_t D88_HEADER_RESERVED_OFFSET = 17;
constexpr size_t D88_HEADER_RESERVED_SIZE = 9;
constexpr size_t D88_WRITE_PROTECT_OFFSET = 26;
constexpr size_t D88_MEDIA_TYPE_OFFSET = 27;
constexpr size_t D88_DISK_SIZE_OFFSET = 28;
constexpr size_t D88_TRACK_OFFSETS_OFFSET = 32;
constexpr size_t D88_MAX_TRACKS = 164;
constexpr size_t D88_TRACK_OFFSET_SIZE = 4;
constexpr size_t D88_HEADER_SIZE = 688;
constexpr size_t D88_HEADS = 2;  // track index i is cylinder i / 2, head i % 2

static_assert(D88_HEADER_RESERVED_OFFSET == D88_DISK_NAME_OFFSET + D88_DISK_NAME_SIZE, "");
static_assert(D88_WRITE_PROTECT_OFFSET == D88_HEADER_RESERVED_OFFSET + D88_HEADER_RESERVED_SIZE, "");
static_assert(D88_MEDIA_TYPE_OFFSET == D88_WRITE_PROTECT_OFFSET + 1, "");
static_assert(D88_DISK_SIZE_OFFSET == D88_MEDIA_TYPE_OFFSET + 1, "");
static_assert(D88_TRACK_OFFSETS_OFFSET == D88_DISK_SIZE_OFFSET + 4, "");
static_assert(D88_HEADER_SIZE == D88_TRACK_OFFSETS_OFFSET + D88_MAX_TRACKS * D88_TRACK_OFFSET_SIZE,
              "688 = 32 + 164 x 4");

// D88 sector record.
constexpr size_t D88_CYLINDER_OFFSET = 0;
constexpr size_t D88_HEAD_OFFSET = 1;
constexpr size_t D88_SECTOR_ID_OFFSET = 2;
constexpr size_t D88_SIZE_CODE_OFFSET = 3;
constexpr size_t D88_SECTOR_COUNT_OFFSET = 4;
constexpr size_t D88_DENSITY_OFFSET = 6;
constexpr size_t D88_DELETED_MARK_OFFSET = 7;
constexpr size_t D88_STATUS_OFFSET = 8;
constexpr size_t D88_SECTOR_RESERVED_OFFSET = 9;
constexpr size_t D88_SECTOR_RESERVED_SIZE = 5;
constexpr size_t D88_DATA_SIZE_OFFSET = 14;
constexpr size_t D88_SECTOR_HEADER_SIZE = 16;

static_assert(D88_DATA_SIZE_OFFSET == D88_SECTOR_RESERVED_OFFSET + D88_SECTOR_RESERVED_SIZE, "");
static_assert(D88_SECTOR_HEADER_SIZE == D88_DATA_SIZE_OFFSET + 2, "");

// Write protection: the values that D88 writers give writeProtect.
constexpr uint8_t D88_WRITE_PROTECT_OFF = 0x00;
constexpr uint8_t D88_WRITE_PROTECT_ON = 0x10;

// Media types.
constexpr uint8_t MEDIA_2D = 0x00;
constexpr uint8_t MEDIA_2DD = 0x10;
constexpr uint8_t MEDIA_2HD = 0x20;
constexpr uint8_t MEDIA_1D = 0x30;
constexpr uint8_t MEDIA_1DD = 0x40;

// A sector record's marks. deletedMark is not zero on a sector written with
// a deleted-data mark; status is what reading the sector gave: normal, normal
// with a deleted-data mark, or one of the error codes (any other value).
// density has a flag set on a single-density (FM) sector.
constexpr uint8_t D88_DELETED_MARK_NONE = 0x00;
constexpr uint8_t D88_STATUS_NORMAL = 0x00;
constexpr uint8_t D88_STATUS_DELETED_DATA = 0x10;
constexpr uint8_t D88_DENSITY_SINGLE = 0x40;

// P31 geometry.
constexpr size_t P31_TRACKS = 80;
constexpr size_t P31_SLOTS_PER_TRACK = 16;
constexpr size_t P31_SLOT_SIZE = 512;
constexpr size_t SECTOR_DATA_SIZE = 256;
constexpr size_t P31_FILLER_SIZE = P31_SLOT_SIZE - SECTOR_DATA_SIZE;
constexpr size_t P31_TRACK_SIZE = P31_SLOTS_PER_TRACK * P31_SLOT_SIZE;
constexpr size_t P31_IMAGE_SIZE = P31_TRACKS * P31_TRACK_SIZE;

static_assert(P31_TRACK_SIZE == 8192, "");
static_assert(P31_IMAGE_SIZE == 655360, "");

// The single-sided D88 image written from a P31 image: the head-0 tracks of
// cylinders 0 to 39 (track indices 0, 2, ... 78), 16 sectors of 256 bytes.
constexpr size_t SINGLE_SIDED_CYLINDERS = P31_TRACKS / 2;
constexpr uint8_t SINGLE_SIDED_SIZE_CODE = 1;  // N that goes with 256 data bytes
constexpr size_t SINGLE_SIDED_SECTOR_SIZE = D88_SECTOR_HEADER_SIZE + SECTOR_DATA_SIZE;
constexpr size_t SINGLE_SIDED_TRACK_SIZE = P31_SLOTS_PER_TRACK * SINGLE_SIDED_SECTOR_SIZE;
constexpr size_t SINGLE_SIDED_IMAGE_SIZE =
    D88_HEADER_SIZE + SINGLE_SIDED_CYLINDERS * SINGLE_SIDED_TRACK_SIZE;

static_assert(SINGLE_SIDED_SECTOR_SIZE == 272, "");
static_assert(SINGLE_SIDED_TRACK_SIZE == 4352, "");
static_assert(SINGLE_SIDED_IMAGE_SIZE == 174768, "688 + 40 x 4352");
static_assert(D88_MAX_TRACKS >= 2 * P31_TRACKS, "the 2DD mapping reaches track index 158");

// The D88 records as held in memory; taken from and put into file bytes only
// through the functions below, never as memory images.
struct D88Header {
    uint8_t diskName[D88_DISK_NAME_SIZE];
    uint8_t reserved[D88_HEADER_RESERVED_SIZE];
    uint8_t writeProtect;
    uint8_t mediaType;
    uint32_t diskSize;
    uint32_t trackOffsets[D88_MAX_TRACKS];
};

struct D88SectorHeader {
    uint8_t cylinder;
    uint8_t head;
    uint8_t sectorId;
    uint8_t sizeCode;
    uint16_t sectorCount;
    uint8_t density;
    uint8_t deletedMark;
    uint8_t status;
    uint8_t reserved[D88_SECTOR_RESERVED_SIZE];
    uint16_t dataSize;
};

inline D88Header DecodeD88Header(const uint8_t* bytes) {
    D88Header header = {};
    for (size_t i = 0; i < D88_DISK_NAME_SIZE; ++i) {
        header.diskName[i] = bytes[D88_DISK_NAME_OFFSET + i];
    }
    for (size_t i = 0; i < D88_HEADER_RESERVED_SIZE; ++i) {
        header.reserved[i] = bytes[D88_HEADER_RESERVED_OFFSET + i];
    }
    header.writeProtect = bytes[D88_WRITE_PROTECT_OFFSET];
    header.mediaType = bytes[D88_MEDIA_TYPE_OFFSET];
    header.diskSize = GetU32LE(bytes + D88_DISK_SIZE_OFFSET);
    for (size_t i = 0; i < D88_MAX_TRACKS; ++i) {
        header.trackOffsets[i] = GetU32LE(bytes + D88_TRACK_OFFSETS_OFFSET + i * D88_TRACK_OFFSET_SIZE);
    }
    return header;
}

inline D88SectorHeader DecodeD88SectorHeader(const uint8_t* bytes) {
    D88SectorHeader record = {};
    record.cylinder = bytes[D88_CYLINDER_OFFSET];
    record.head = bytes[D88_HEAD_OFFSET];
    record.sectorId = bytes[D88_SECTOR_ID_OFFSET];
    record.sizeCode = bytes[D88_SIZE_CODE_OFFSET];
    record.sectorCount = GetU16LE(bytes + D88_SECTOR_COUNT_OFFSET);
    record.density = bytes[D88_DENSITY_OFFSET];
    record.deletedMark = bytes[D88_DELETED_MARK_OFFSET];
    record.status = bytes[D88_STATUS_OFFSET];
    for (size_t i = 0; i < D88_SECTOR_RESERVED_SIZE; ++i) {
        record.reserved[i] = bytes[D88_SECTOR_RESERVED_OFFSET + i];
    }
    record.dataSize = GetU16LE(bytes + D88_DATA_SIZE_OFFSET);
    return record;
}

// How long a D88 track table really is. The tracks begin where the table
// ends: an entry at or past the lowest track offset lies inside track data
// (a table of 160 entries, the first track at 672, is a layout that older
// tools write), and one that points into the header is no track either.
struct D88TableShape {
    size_t entries;      // 164, or fewer where the first track starts before byte 688
    uint64_t headerEnd;  // where the header ends: 32 + 4 x entries
};

inline D88TableShape D88TableShapeOf(const uint32_t* trackOffsets) {
    D88TableShape table = {0, D88_HEADER_SIZE};
    // Each entry that points past itself and below the header's end so far
    // moves the end down; the table stops at the first entry inside tracks.
    while (table.entries < D88_MAX_TRACKS) {
        uint64_t entryEnd = D88_TRACK_OFFSETS_OFFSET + (table.entries + 1) * D88_TRACK_OFFSET_SIZE;
        if (entryEnd > table.headerEnd) {
            break;
        }
        uint64_t offset = trackOffsets[table.entries++];
        if (offset >= entryEnd && offset < table.headerEnd) {
            table.headerEnd = offset;
        }
    }
    return table;
}

inline void EncodeD88SectorHeader(const D88SectorHeader& record, uint8_t* bytes) {
    bytes[D88_CYLINDER_OFFSET] = record.cylinder;
    bytes[D88_HEAD_OFFSET] = record.head;
    bytes[D88_SECTOR_ID_OFFSET] = record.sectorId;
    bytes[D88_SIZE_CODE_OFFSET] = record.sizeCode;
    PutU16LE(bytes + D88_SECTOR_COUNT_OFFSET, record.sectorCount);
    bytes[D88_DENSITY_OFFSET] = record.density;
    bytes[D88_DELETED_MARK_OFFSET] = record.deletedMark;
    bytes[D88_STATUS_OFFSET] = record.status;
    for (size_t i = 0; i < D88_SECTOR_RESERVED_SIZE; ++i) {
        bytes[D88_SECTOR_RESERVED_OFFSET + i] = record.reserved[i];
    }
    PutU16LE(bytes + D88_DATA_SIZE_OFFSET, record.dataSize);
}

#endif
