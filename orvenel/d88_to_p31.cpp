#include "d88_to_p31.h"

#include <cstdint>

#include "d88_reader.h"
#include "image_layouts.h"

ConversionResult ConvertD88ToP31(FILE* output) {
    size_t trackStep = D88MediaType() == MEDIA_2DD ? 2 : 1;
    // The data half is refilled for every sector found; the filler half stays zero.
    uint8_t slot[P31_SLOT_SIZE] = {};
    const uint8_t emptySlot[P31_SLOT_SIZE] = {};

    for (size_t track = 0; track < P31_TRACKS; ++track) {
        int trackIndex = static_cast<int>(track * trackStep);
        for (size_t slotIndex = 0; slotIndex < P31_SLOTS_PER_TRACK; ++slotIndex) {
            const uint8_t* bytes = emptySlot;
            if (D88SeekSector(trackIndex, static_cast<int>(slotIndex + 1))) {
                D88ReadBytes(slot, SECTOR_DATA_SIZE);
                bytes = slot;
            }
            if (fwrite(bytes, 1, P31_SLOT_SIZE, output) != P31_SLOT_SIZE) {
                return CONVERSION_WRITE_FAILED;
            }
        }
        if (D88ReadFailed()) {
            return CONVERSION_READ_FAILED;
        }
    }
    return CONVERSION_DONE;
}
