/*
 * Converts a P31 image into a single-sided D88 image and notes in the survey what it leaves out. A
 * header is written first, whose track table points at 40 head-0 tracks laid end to end. Each P31
 * track is then read in order, whether it is kept or not, so that the survey sees it. Each even
 * track becomes one D88 track: every slot gets a sector header and the first part of the slot's
 * bytes. The survey must be started before the first read and finished after the last.
 */
#include "p31_to_d88.h"

#include <cstdint>
#include <cstring>

#include "image_layouts.h"
#include "p31_survey.h"

static bool Write(FILE* output, const uint8_t* bytes, size_t size) {
    return fwrite(bytes, 1, size, output) == size;
}

static bool WriteHeader(FILE* output) {
    uint8_t header[D88_HEADER_SIZE] = {};  // empty name, reserved, not protected
    header[D88_MEDIA_TYPE_OFFSET] = MEDIA_2D;
    PutU32LE(header + D88_DISK_SIZE_OFFSET, SINGLE_SIDED_IMAGE_SIZE);
    // The table has an entry per cylinder and head, head 1 after head 0, so only the even entries
    // are set and head 1's stay zero. For example, cylinder 3 gives entry 6 and an offset of the
    // header plus three tracks.
    for (size_t cylinder = 0; cylinder < SINGLE_SIDED_CYLINDERS; ++cylinder) {
        size_t trackIndex = cylinder * 2;
        uint32_t trackOffset = static_cast<uint32_t>(D88_HEADER_SIZE + cylinder * SINGLE_SIDED_TRACK_SIZE);
        PutU32LE(header + D88_TRACK_OFFSETS_OFFSET + trackIndex * D88_TRACK_OFFSET_SIZE, trackOffset);
    }
    return Write(output, header, sizeof header);
}

static void PutSectorHeader(uint8_t* bytes, size_t cylinder, size_t sectorId) {
    D88SectorHeader record = {};  // head 0, density, deleted mark, status, reserved all zero
    record.cylinder = static_cast<uint8_t>(cylinder);
    record.sectorId = static_cast<uint8_t>(sectorId);
    record.sizeCode = SINGLE_SIDED_SIZE_CODE;
    record.sectorCount = static_cast<uint16_t>(P31_SLOTS_PER_TRACK);
    record.dataSize = static_cast<uint16_t>(SECTOR_DATA_SIZE);
    EncodeD88SectorHeader(record, bytes);
}

ConversionResult ConvertP31ToD88(FILE* input, FILE* output, P31Survey* survey) {
    StartP31Survey(survey);
    if (!WriteHeader(output)) {
        return CONVERSION_WRITE_FAILED;
    }
    // One P31 track in, one D88 track out: the input is read front to back,
    // odd tracks and filler halves included, a track at a time.
    uint8_t p31Track[P31_TRACK_SIZE];
    uint8_t d88Track[SINGLE_SIDED_TRACK_SIZE];
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        // The track is read before the head-1 skip, so the survey also notes odd tracks and the
        // input moves on to the next track.
        if (!ReadP31Track(input, track, p31Track, survey)) {
            return CONVERSION_READ_FAILED;
        }
        if (track % D88_HEADS != 0) {
            continue;  // head 1: not in a single-sided image
        }
        for (size_t slot = 0; slot < P31_SLOTS_PER_TRACK; ++slot) {
            uint8_t* sector = d88Track + slot * SINGLE_SIDED_SECTOR_SIZE;
            // Sector IDs count from 1, and P31 tracks 2n and 2n+1 share cylinder n.
            PutSectorHeader(sector, track / 2, slot + 1);
            memcpy(sector + D88_SECTOR_HEADER_SIZE, p31Track + slot * P31_SLOT_SIZE, SECTOR_DATA_SIZE);
        }
        if (!Write(output, d88Track, sizeof d88Track)) {
            return CONVERSION_WRITE_FAILED;
        }
    }
    // This only runs once every track has been read, because measuring leaves the input's position
    // anywhere.
    FinishP31Survey(input, survey);
    return CONVERSION_DONE;
}
