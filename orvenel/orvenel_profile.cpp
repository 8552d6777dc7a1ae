#include "orvenel_profile.h"

#include "d88_reader.h"
#include "d88_to_p31.h"

static int OpenD88Input(const char* path) {
    D88Reset();
    return D88Open(path);
}

const DropTargetProfile ORVENEL_PROFILE = {
    ".D88",
    ".P31",
    "Orvenel",
    "Drop .D88 file.",
    "Can't open the D88 file.",
    "Can't create P31 file.",
    "Can't read the D88 file.",
    "Can't write P31 file.",
    "the P31 image created.",
    OpenD88Input,
    ConvertD88ToP31,
    D88Close,
};
