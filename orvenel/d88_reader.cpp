#include "d88_reader.h"

#include <cstring>

#include "platform.h"

// A file that holds at least this much has a header: the end of the file may
// cut into the last track offset only.
constexpr size_t D88_SHORTEST_HEADER = D88_HEADER_SIZE - D88_TRACK_OFFSET_SIZE;

static D88Reader reader;

// Copies size bytes at offset into destination, taking them from the window
// and refilling it from the file when they are not all there. Returns how many
// of them the file holds; the rest of destination is 0xFF.
static size_t ReadAt(uint64_t offset, uint8_t* destination, size_t size) {
    size_t available = 0;
    if (offset < reader.fileLength) {
        uint64_t left = reader.fileLength - offset;
        available = left < size ? static_cast<size_t>(left) : size;
    }
    bool inWindow = offset >= reader.windowStart &&
                    offset - reader.windowStart + available <= reader.windowLength;
    if (available > 0 && !inWindow) {
        uint64_t left = reader.fileLength - offset;
        size_t wanted = left < D88_READ_WINDOW_SIZE ? static_cast<size_t>(left) : D88_READ_WINDOW_SIZE;
        reader.windowStart = offset;
        reader.windowLength = 0;
        if (SeekStream(reader.stream, offset)) {
            reader.windowLength = fread(reader.window, 1, wanted, reader.stream);
        }
        if (reader.windowLength < wanted) {
            // The file was measured to hold these bytes: coming up short is an
            // error (or the file shrank under us), not the end of the image.
            reader.readFailed = true;
        }
        if (available > reader.windowLength) {
            available = reader.windowLength;
        }
    }
    if (available > 0) {
        memcpy(destination, reader.window + (offset - reader.windowStart), available);
    }
    memset(destination + available, 0xFF, size - available);
    return available;
}

void D88Reset() {
    memset(&reader, 0, sizeof reader);
}

int D88Open(const char* path) {
    reader.stream = OpenInputStream(path);
    if (reader.stream == nullptr) {
        return 0;
    }
    // The reader keeps its own window; a second buffer below it would only copy.
    setvbuf(reader.stream, nullptr, _IONBF, 0);
    if (!StreamLength(reader.stream, &reader.fileLength)) {
        return 0;
    }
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

uint8_t D88ReadByte() {
    if (reader.stream == nullptr) {
        return 0xFF;
    }
    uint8_t byte = 0;
    if (reader.dataPos < reader.currentSector.dataSize) {
        uint64_t offset = reader.dataOffset + reader.dataPos;
        if (offset >= reader.windowStart && offset - reader.windowStart < reader.windowLength) {
            byte = reader.window[offset - reader.windowStart];  // the usual case, kept short
        } else {
            ReadAt(offset, &byte, 1);
        }
    }
    if (reader.dataPos < UINT16_MAX) {
        ++reader.dataPos;
    }
    return byte;
}

// Where the track that starts at trackOffset ends: at the next track in the
// file, or at the end of the file.
static uint64_t TrackEnd(uint32_t trackOffset) {
    uint64_t end = reader.fileLength;
    for (uint32_t other : reader.header.trackOffsets) {
        if (other > trackOffset && other < end) {
            end = other;
        }
    }
    return end;
}

// Reads a track's records in file order and notes where each sector number
// first appears.
static void WalkTrack(uint32_t trackOffset, D88TrackSectors& track) {
    track.walked = true;
    uint64_t end = TrackEnd(trackOffset);
    uint64_t offset = trackOffset;
    uint8_t bytes[D88_SECTOR_HEADER_SIZE];
    for (uint32_t records = 0; offset < end; ++records) {
        if (ReadAt(offset, bytes, sizeof bytes) != sizeof bytes) {
            break;
        }
        D88SectorHeader record = DecodeD88SectorHeader(bytes);
        if (records == 0) {
            track.sectorCount = record.sectorCount;
        }
        if (records >= track.sectorCount) {
            break;
        }
        if (track.recordOffsets[record.sectorId] == 0) {
            track.recordOffsets[record.sectorId] = offset;
        }
        offset += D88_SECTOR_HEADER_SIZE + record.dataSize;
    }
}

// The walk of the track at trackIndex, shared with every other index that
// names the same offset.
static const D88TrackSectors& TrackSectors(size_t trackIndex) {
    uint32_t trackOffset = reader.header.trackOffsets[trackIndex];
    for (size_t other = 0; other < D88_MAX_TRACKS; ++other) {
        if (reader.tracks[other].walked && reader.header.trackOffsets[other] == trackOffset) {
            return reader.tracks[other];
        }
    }
    WalkTrack(trackOffset, reader.tracks[trackIndex]);
    return reader.tracks[trackIndex];
}

int D88SeekSector(int trackIndex, int R) {
    if (reader.stream == nullptr || trackIndex < 0 || trackIndex >= static_cast<int>(D88_MAX_TRACKS) ||
        R < 0 || R >= static_cast<int>(D88_SECTOR_IDS)) {
        return 0;
    }
    size_t index = static_cast<size_t>(trackIndex);
    if (reader.header.trackOffsets[index] == 0) {
        return 0;  // the track is absent
    }
    const D88TrackSectors& track = TrackSectors(index);
    uint64_t recordOffset = track.recordOffsets[R];
    if (R > track.sectorCount || recordOffset == 0) {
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
