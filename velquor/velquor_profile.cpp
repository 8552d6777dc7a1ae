#include "velquor_profile.h"

#include "p31_to_d88.h"
#include "platform.h"

// The P31 input, open from openInput until closeInput.
static FILE* p31Input = nullptr;

static int OpenP31Input(const char* path) {
    p31Input = OpenInputStream(path);
    return p31Input != nullptr ? 1 : 0;
}

static ConversionResult ConvertOpenP31(FILE* output) {
    return ConvertP31ToD88(p31Input, output);
}

static void CloseP31Input() {
    CloseStream(&p31Input);
}

const DropTargetProfile VELQUOR_PROFILE = {
    ".P31",
    ".D88",
    "Mandrast",
    "Drop .P31 file.",
    "Can't open the P31 file.",
    "Can't create D88 file.",
    "Can't read the P31 file.",
    "Can't write D88 file.",
    "the D88 image created.",
    OpenP31Input,
    ConvertOpenP31,
    CloseP31Input,
};
