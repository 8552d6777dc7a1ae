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
    "orvenel",
    "FILE.D88\n"
    "Converts a D88 disk image into a P31 image of exactly 655,360 bytes: both\n"
    "heads of cylinders 0 to 39, or head 0 of cylinders 0 to 79 for a 2DD image;\n"
    "slot s of each track holds 256 bytes of the sector numbered s + 1.\n"
    "\n"
    "The image is written beside FILE.D88 under the same name with the extension\n"
    ".P31 (game.d88 gives game.P31). An existing file of that name is replaced\n"
    "only once the new image is complete and on the disk.\n"
    "\n"
    "Exit status: 0 when the image was created or no file was named, 1 after any\n"
    "failure (the message on standard error says which).\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "See man orvenel.\n",
    OpenD88Input,
    ConvertD88ToP31,
    D88Close,
};
