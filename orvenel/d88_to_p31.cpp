#include "d88_to_p31.h"

#include <cstdint>
#include <cstring>

#include "d88_reader.h"
#include "image_layouts.h"

ConversionResult ConvertD88ToP31(FILE* output) {
    size_t trackStep = D88MediaType() == MEDIA_2DD ? 2 : 1;
    // A whole P31 track goes out in one write: the data half of each slot
    // whose sector is found is filled; every other byte stays zero.
    uint8_t p31Track[P31_TRACK_SIZE];

    for (size_t track = 0; track < P31_TRACKS; ++track) {
        int trackIndex = static_cast<int>(track * trackStep);
        memset(p31Track, 0, sizeof p31Track);
        for (size_t slot = 0; slot < P31_SLOTS_PER_TRACK; ++slot) {
            if (D88SeekSector(trackIndex, static_cast<int>(slot + 1))) {
                D88ReadBytes(p31Track + slot * P31_SLOT_SIZE, SECTOR_DATA_SIZE);
            }
        }
        if (D88ReadFailed()) {
            return CONVERSION_READ_FAILED;
        }
        if (fwrite(p31Track, 1, sizeof p31Track, output) != sizeof p31Track) {
            return CONVERSION_WRITE_FAILED;
        }
    }
    return CONVERSION_DONE;
}
