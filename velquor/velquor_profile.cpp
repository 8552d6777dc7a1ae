/*
 * Ties the P31 conversion to the front end's profile. The open callback keeps the stream in a
 * file-level variable, which convert and describe then use. Close releases it.
 */
#include "velquor_profile.h"

#include "p31_survey.h"
#include "p31_to_d88.h"
#include "platform.h"

// The P31 input, open from openInput until closeInput.
static FILE* p31Input = nullptr;

static int OpenP31Input(const char* path, InputFacts* facts) {
    p31Input = OpenInputStream(path, facts);
    return p31Input != nullptr ? 1 : 0;
}

// The notice is built from the survey whatever the result, so a failed read or write still reports
// what had been surveyed by then.
static ConversionResult ConvertOpenP31(FILE* output, ConversionNotice* notice) {
    P31Survey survey;
    ConversionResult result = ConvertP31ToD88(p31Input, output, &survey);
    notice->warning = DescribeP31Conversion(survey, notice->text);
    return result;
}

static ConversionResult DescribeOpenP31(FILE* description) {
    P31Survey survey;
    ConversionResult result = SurveyP31Image(p31Input, &survey);
    // A description is only printed when the whole image was surveyed.
    if (result == CONVERSION_DONE) {
        PrintP31Description(survey, description);
    }
    return result;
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
    "velquor",
    "Converts a P31 disk image (80 tracks of 16 slots of 512 bytes, 655,360 bytes)\n"
    "into a single-sided D88 image of 174,768 bytes: cylinders 0 to 39, head 0,\n"
    "from the first half of every slot of the even P31 tracks.\n",
    OpenP31Input,
    ConvertOpenP31,
    DescribeOpenP31,
    CloseP31Input,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
