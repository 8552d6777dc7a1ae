#include "d88_reader.h"

#include <cstddef>
#include <cstring>

#include "platform.h"

// A file that holds at least this much has a header: the end of the file may
// cut into the last track offset only.
constexpr size_t D88_SHORTEST_HEADER = D88_HEADER_SIZE - D88_TRACK_OFFSET_SIZE;

static D88Reader reader;

// True when the window holds the length bytes from offset on.
static bool WindowHolds(uint64_t offset, uint64_t length) {
    return offset >= reader.windowStart && offset - reader.windowStart + length <= reader.windowLength;
}

// Reads a window's worth of the disk (or what is left of it) from offset on.
static void RefillWindowAt(uint64_t offset) {
    uint64_t left = offset < reader.diskLength ? reader.diskLength - offset : 0;
    size_t wanted = left < D88_READ_WINDOW_SIZE ? static_cast<size_t>(left) : D88_READ_WINDOW_SIZE;
    reader.windowStart = offset;
    reader.windowLength = 0;
    if (wanted > 0 && SeekStream(reader.stream, reader.diskStart + offset)) {
        reader.windowLength = fread(reader.window, 1, wanted, reader.stream);
    }
    if (reader.windowLength < wanted) {
        // The file was measured to hold these bytes: coming up short is an
        // error (or the file shrank under us), not the end of the image.
        reader.readFailed = true;
    }
}

// Copies size bytes at offset into destination, from the window, refilled
// from the file when it does not hold them. Returns how many of them the disk
// holds; the rest of destination is 0xFF.
static size_t ReadAt(uint64_t offset, uint8_t* destination, size_t size) {
    size_t available = 0;
    if (offset < reader.diskLength) {
        uint64_t left = reader.diskLength - offset;
        available = left < size ? static_cast<size_t>(left) : size;
    }
    if (available > 0 && !WindowHolds(offset, available)) {
        RefillWindowAt(offset);
        if (!WindowHolds(offset, available)) {
            available = 0;  // a failed read: nothing trustworthy arrived
        }
    }
    if (available > 0) {
        memcpy(destination, reader.window + (offset - reader.windowStart), available);
    }
    memset(destination + available, 0xFF, size - available);
    return available;
}

void D88Reset() {
    // Everything up to the window: the window and the walks are only read
    // where windowLength and walkOf say they hold something.
    memset(&reader, 0, offsetof(D88Reader, window));
    memset(reader.walkOf, 0, sizeof reader.walkOf);
    reader.walkedCount = 0;
}

int D88Open(const char* path, InputFacts* facts) {
    reader.stream = OpenInputStream(path, facts);
    if (reader.stream == nullptr) {
        return 0;
    }
    // The reader keeps its own window; a second buffer below it would only copy.
    setvbuf(reader.stream, nullptr, _IONBF, 0);
    if (!StreamLength(reader.stream, &reader.fileLength)) {
        return 0;
    }
    reader.diskLength = reader.fileLength;
    // One disk, the whole file, until D88SetDisks finds more.
    reader.diskCount = 1;
    reader.disks[0] = {0, reader.fileLength, {}, 0, 0};
    if (reader.fileLength < D88_SHORTEST_HEADER && facts != nullptr) {
        facts->failure = {FAILURE_TOO_SHORT, nullptr, reader.fileLength};
    }
    if (!D88LoadHeader()) {
        return 0;
    }
    memcpy(reader.disks[0].name, reader.header.diskName, sizeof reader.disks[0].name);
    reader.disks[0].writeProtect = reader.header.writeProtect;
    reader.disks[0].mediaType = reader.header.mediaType;
    return 1;
}

int D88SelectDisk(uint64_t start, uint64_t length) {
    if (reader.stream == nullptr) {
        return 0;
    }
    reader.diskStart = start;
    reader.diskLength = length;
    reader.windowLength = 0;
    memset(reader.walkOf, 0, sizeof reader.walkOf);
    reader.walkedCount = 0;
    reader.currentSector = {};
    reader.dataPos = 0;
    reader.dataOffset = 0;
    return D88LoadHeader();
}

int D88LoadHeader() {
    if (reader.stream == nullptr) {
        return 0;
    }
    uint8_t bytes[D88_HEADER_SIZE];
    if (ReadAt(0, bytes, sizeof bytes) < D88_SHORTEST_HEADER || reader.readFailed) {
        return 0;
    }
    bytes[D88_DISK_NAME_OFFSET + D88_DISK_NAME_SIZE - 1] = 0;  // the name ends here whatever the file says
    reader.header = DecodeD88Header(bytes);
    return 1;
}

void D88SetDisks(const uint64_t* starts, size_t count) {
    reader.diskCount = 0;
    size_t taken = count < D88_MAX_DISKS ? count : D88_MAX_DISKS;
    for (size_t index = 0; index < taken; ++index) {
        uint64_t end = index + 1 < taken ? starts[index + 1] : reader.fileLength;
        D88Disk& disk = reader.disks[reader.diskCount++];
        disk.start = starts[index];
        disk.length = end > starts[index] ? end - starts[index] : 0;
        D88SelectDisk(disk.start, disk.length);
        memcpy(disk.name, reader.header.diskName, sizeof disk.name);
        disk.writeProtect = reader.header.writeProtect;
        disk.mediaType = reader.header.mediaType;
    }
    D88ReadDisk(0);
}

int D88ReadDisk(size_t index) {
    if (index >= reader.diskCount) {
        return 0;
    }
    reader.disk = index;
    return D88SelectDisk(reader.disks[index].start, reader.disks[index].length);
}

void D88Close() {
    CloseStream(&reader.stream);
}

int D88ReadSectorHeader(uint64_t offset) {
    if (reader.stream == nullptr) {
        return 0;
    }
    uint8_t bytes[D88_SECTOR_HEADER_SIZE];
    size_t got = ReadAt(offset, bytes, sizeof bytes);
    reader.currentSector = DecodeD88SectorHeader(bytes);
    reader.dataOffset = offset + D88_SECTOR_HEADER_SIZE;
    reader.dataPos = 0;
    return got == sizeof bytes ? 1 : 0;
}

void D88ReadBytes(uint8_t* destination, size_t count) {
    if (reader.stream == nullptr) {
        memset(destination, 0xFF, count);
        return;
    }
    size_t own = 0;
    if (reader.dataPos < reader.currentSector.dataSize) {
        size_t left = static_cast<size_t>(reader.currentSector.dataSize - reader.dataPos);
        own = left < count ? left : count;
        ReadAt(reader.dataOffset + reader.dataPos, destination, own);
    }
    memset(destination + own, 0, count - own);
    size_t handedOut = reader.dataPos + count;
    reader.dataPos = static_cast<uint16_t>(handedOut < UINT16_MAX ? handedOut : UINT16_MAX);
}

uint8_t D88ReadByte() {
    uint8_t byte;
    D88ReadBytes(&byte, 1);
    return byte;
}

// Where the track that starts at trackOffset ends: at the next track in the
// disk, or at the end of the disk.
static uint64_t TrackEnd(uint32_t trackOffset) {
    uint64_t end = reader.diskLength;
    for (uint32_t other : reader.header.trackOffsets) {
        if (other > trackOffset && other < end) {
            end = other;
        }
    }
    return end;
}

static void AddSectorNumber(uint8_t* numbers, size_t number) {
    numbers[number / 8] = static_cast<uint8_t>(numbers[number / 8] | (1u << (number % 8)));
}

uint64_t D88BytesHeld(uint64_t dataOffset, uint16_t dataSize) {
    if (dataOffset >= reader.diskLength) {
        return 0;
    }
    uint64_t left = reader.diskLength - dataOffset;
    return left < dataSize ? left : dataSize;
}

// A deleted-data mark shows in either field: the mark itself, or the status
// that reading such a sector gives. Any other status but normal is an error.
static void NoteMarks(const D88SectorHeader& record, D88TrackSectors& track) {
    if (record.deletedMark != D88_DELETED_MARK_NONE || record.status == D88_STATUS_DELETED_DATA) {
        AddSectorNumber(track.numbersDeleted, record.sectorId);
    }
    if (record.status != D88_STATUS_NORMAL && record.status != D88_STATUS_DELETED_DATA) {
        AddSectorNumber(track.numbersWithReadError, record.sectorId);
    }
    if ((record.density & D88_DENSITY_SINGLE) != 0) {
        AddSectorNumber(track.numbersSingleDensity, record.sectorId);
    }
}

static bool IsPadding(const uint8_t* record) {
    for (size_t k = 0; k < D88_SECTOR_HEADER_SIZE; ++k) {
        if (record[k] != 0) {
            return false;
        }
    }
    return true;
}

// Reads a track's records in file order and notes where each sector number
// first appears. The records past the first record's sectorCount are no
// sectors of the track, but they are counted, so that the user can be told
// of them: up to the next track in the file, and as long as they carry the
// first record's cylinder and head and are not 16 zero bytes.
static void WalkTrack(uint32_t trackOffset, D88TrackSectors& track) {
    memset(&track, 0, sizeof track);
    uint64_t end = TrackEnd(trackOffset);
    uint64_t trackLength = trackOffset < end ? end - trackOffset : 0;
    if (!WindowHolds(trackOffset, trackLength < D88_READ_WINDOW_SIZE ? trackLength : D88_READ_WINDOW_SIZE)) {
        // One block read from the track's start usually holds the whole track,
        // its data included, for the walk and for the sectors read after it.
        RefillWindowAt(trackOffset);
    }
    uint64_t offset = trackOffset;
    uint8_t bytes[D88_SECTOR_HEADER_SIZE];
    D88SectorHeader firstRecord = {};
    // Each record moves the walk on by at least its own 16 bytes, so the walk
    // ends within the track's share of the file.
    while (offset < end) {
        if (ReadAt(offset, bytes, sizeof bytes) != sizeof bytes) {
            track.cutShort = true;
            track.recordCutShort = true;
            break;
        }
        D88SectorHeader record = DecodeD88SectorHeader(bytes);
        if (track.records == 0) {
            firstRecord = record;
            track.sectorCount = record.sectorCount;
            track.smallestDataSize = record.dataSize;
            track.largestDataSize = record.dataSize;
        } else if (track.records >= track.sectorCount &&
                   (IsPadding(bytes) || record.cylinder != firstRecord.cylinder || record.head != firstRecord.head)) {
            break;  // zero padding, or what is left of another track, is no sector of this one
        }
        uint64_t dataOffset = offset + D88_SECTOR_HEADER_SIZE;
        uint64_t held = D88BytesHeld(dataOffset, record.dataSize);
        if (held < record.dataSize) {
            track.cutShort = true;
        }
        if (record.dataSize < track.smallestDataSize) {
            track.smallestDataSize = record.dataSize;
        }
        if (record.dataSize > track.largestDataSize) {
            track.largestDataSize = record.dataSize;
        }
        AddSectorNumber(track.numbersSeen, record.sectorId);
        if (track.records >= track.sectorCount) {
            track.recordsPastCount += 1;
            track.bytesPastCount += held;
        } else if (track.recordOffsets[record.sectorId] != 0) {
            track.repeatedRecords += 1;
            track.repeatedBytes += held;
            AddSectorNumber(track.numbersRepeated, record.sectorId);
        } else {
            track.recordOffsets[record.sectorId] = offset;
            track.dataSizes[record.sectorId] = record.dataSize;
            NoteMarks(record, track);
        }
        track.records += 1;
        offset = dataOffset + record.dataSize;
    }
}

// The walk of the track at trackIndex, shared with every other index that
// names the same offset. Looked up once per index, walked once per offset.
static const D88TrackSectors& TrackSectors(size_t trackIndex) {
    static_assert(D88_MAX_TRACKS < 256, "walkOf holds an index + 1 in a byte");
    if (reader.walkOf[trackIndex] == 0) {
        uint32_t trackOffset = reader.header.trackOffsets[trackIndex];
        size_t walk = trackIndex;
        for (size_t k = 0; k < reader.walkedCount; ++k) {
            if (reader.header.trackOffsets[reader.walkedIndices[k]] == trackOffset) {
                walk = reader.walkedIndices[k];
                break;
            }
        }
        if (walk == trackIndex) {
            WalkTrack(trackOffset, reader.tracks[trackIndex]);
            reader.walkedIndices[reader.walkedCount++] = static_cast<uint8_t>(trackIndex);
        }
        reader.walkOf[trackIndex] = static_cast<uint8_t>(walk + 1);
    }
    return reader.tracks[reader.walkOf[trackIndex] - 1];
}

const D88TrackSectors* D88WalkedTrack(int trackIndex) {
    if (reader.stream == nullptr || trackIndex < 0 || trackIndex >= static_cast<int>(D88_MAX_TRACKS)) {
        return nullptr;
    }
    size_t index = static_cast<size_t>(trackIndex);
    if (reader.header.trackOffsets[index] == 0) {
        return nullptr;  // the track is absent: offset 0 would be the header's own bytes
    }
    return &TrackSectors(index);
}

int D88SeekSector(int trackIndex, int R) {
    if (R < 0 || R >= static_cast<int>(D88_SECTOR_IDS)) {
        return 0;
    }
    const D88TrackSectors* track = D88WalkedTrack(trackIndex);
    if (track == nullptr) {
        return 0;
    }
    uint64_t recordOffset = track->recordOffsets[R];
    if (R > track->sectorCount || recordOffset == 0) {
        return 0;
    }
    D88ReadSectorHeader(recordOffset);
    return 1;
}

uint8_t D88MediaType() {
    return reader.header.mediaType;
}

int D88ReadFailed() {
    return reader.readFailed ? 1 : 0;
}

const D88Reader& D88State() {
    return reader;
}
