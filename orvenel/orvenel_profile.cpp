#include "orvenel_profile.h"

#include "d88_reader.h"
#include "d88_survey.h"
#include "d88_to_p31.h"
#include "language.h"

static int OpenD88Input(const char* path, InputFacts* facts) {
    D88Reset();
    return D88Open(path, facts);
}

// The counts come from the walks the conversion made: no track is read again.
static ConversionResult ConvertOpenD88(FILE* output, ConversionNotice* notice) {
    ConversionResult result = ConvertD88ToP31(output);
    D88LeftBehind leftBehind;
    TallyD88Conversion(&leftBehind);
    notice->warning = DescribeD88Conversion(leftBehind, notice->text);
    return result;
}

const DropTargetProfile ORVENEL_PROFILE = {
    ".D88",
    ".P31",
    "Orvenel",
    N_("Drop .D88 file."),
    N_("Can't open the D88 file."),
    N_("Can't create P31 file."),
    N_("Can't read the D88 file."),
    N_("Can't write P31 file."),
    N_("the P31 image created."),
    "orvenel",
    N_("Converts a D88 disk image into a P31 image of exactly 655,360 bytes: both\n"
       "heads of cylinders 0 to 39, or head 0 of cylinders 0 to 79 for a 2DD image;\n"
       "slot s of each track holds 256 bytes of the sector numbered s + 1.\n"),
    OpenD88Input,
    ConvertOpenD88,
    PrintD88Description,
    D88Close,
};
