// Any input, opened and read through the real file streams, converts to the
// whole single-sided D88 image, 174,768 bytes, and what it leaves behind is
// counted within the image's bounds; the notice warns exactly when the D88
// image lacks bytes of its sectors or the input starts as a D88 image does;
// --info, reading the input afresh, ends in the conversion's notice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_layouts.h"
#include "memory_file.h"
#include "p31_survey.h"
#include "p31_to_d88.h"
#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile inputFile = MakeMemoryFile("fuzz.P31");
    FillMemoryFile(inputFile, data, size);
    FILE* output = RewoundOutput<SINGLE_SIDED_IMAGE_SIZE + 1>();

    FILE* input = OpenInputStream(inputFile.path.c_str());
    if (input == nullptr) {
        std::abort();
    }
    P31Survey survey;
    ConversionResult result = ConvertP31ToD88(input, output, &survey);
    CloseStream(&input);
    if (result != CONVERSION_DONE || std::fflush(output) != 0 ||
        std::ftell(output) != static_cast<long>(SINGLE_SIDED_IMAGE_SIZE)) {
        std::abort();
    }
    P31LeftBehind leftBehind = CountP31LeftBehind(survey);
    uint64_t past = size > P31_IMAGE_SIZE ? size - P31_IMAGE_SIZE : 0;
    if (leftBehind.oddTracks > P31_TRACKS / 2 || leftBehind.secondHalves > P31_IMAGE_SIZE / P31_SLOT_SIZE / 2 ||
        leftBehind.bytesPastImage != past) {
        std::abort();
    }
    char notice[NOTICE_CAPACITY];
    bool warns = DescribeP31Conversion(survey, notice);
    char leftBehindLine[NOTICE_CAPACITY];
    DescribeP31LeftBehind(survey, leftBehindLine);
    // Only a file cut short of a sector's bytes, or one that starts as a D88
    // image does, warns.
    P31Shortfall shortfall = P31ShortfallOf(size);
    bool losesBytes = shortfall.firstBlankCylinder < SINGLE_SIDED_CYLINDERS || shortfall.cylinderBreaksOff;
    if (warns != (losesBytes || P31LooksLikeD88(survey) != 0)) {
        std::abort();
    }

    static char description[4096];
    static FILE* stream = fmemopen(description, sizeof description, "w");
    P31Survey described;
    input = OpenInputStream(inputFile.path.c_str());
    if (stream == nullptr || input == nullptr) {
        std::abort();
    }
    std::rewind(stream);
    result = SurveyP31Image(input, &described);
    CloseStream(&input);
    if (result != CONVERSION_DONE) {
        std::abort();
    }
    PrintP31Description(described, stream);
    long length = std::fflush(stream) == 0 ? std::ftell(stream) : -1;
    // The notice, line for line, after a line of its own, and "Nothing is
    // left behind." where nothing is.
    std::string ending = "\n";
    if (notice[0] != '\0') {
        ending += std::string(notice) + "\n";
    }
    if (leftBehindLine[0] == '\0') {
        ending += "Nothing is left behind.\n";
    }
    if (length < 0 || static_cast<size_t>(length) < ending.size() ||
        std::memcmp(description + length - ending.size(), ending.data(), ending.size()) != 0) {
        std::abort();
    }
    return 0;
}
