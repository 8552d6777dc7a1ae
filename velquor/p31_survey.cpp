#include "p31_survey.h"

#include <cstring>

#include "platform.h"
#include "report_text.h"

void StartP31Survey(P31Survey* survey) {
    memset(survey, 0, sizeof *survey);
}

// Compared with the runtime's block comparison, which goes many bytes at a
// time: a whole image is looked at on every conversion.
static const uint8_t ZERO_TRACK[P31_TRACK_SIZE] = {};

static bool HoldsData(const uint8_t* bytes, size_t size) {
    return memcmp(bytes, ZERO_TRACK, size) != 0;
}

int ReadP31Track(FILE* input, size_t track, uint8_t* bytes, P31Survey* survey) {
    size_t got = fread(bytes, 1, P31_TRACK_SIZE, input);
    memset(bytes + got, 0, P31_TRACK_SIZE - got);
    if (got < P31_TRACK_SIZE && ferror(input)) {
        return 0;
    }
    survey->bytesRead += got;
    survey->trackHoldsData[track] = HoldsData(bytes, P31_TRACK_SIZE);
    uint8_t halves = 0;
    for (size_t slot = 0; slot < P31_SLOTS_PER_TRACK; ++slot) {
        if (HoldsData(bytes + slot * P31_SLOT_SIZE + SECTOR_DATA_SIZE, P31_FILLER_SIZE)) {
            ++halves;
        }
    }
    survey->secondHalvesHoldingData[track] = halves;
    if (track == 0) {
        static_assert(D88_HEADER_SIZE <= P31_TRACK_SIZE, "a D88 header lies within the first track");
        memcpy(survey->leadingBytes, bytes, D88_HEADER_SIZE);
    }
    return 1;
}

void FinishP31Survey(FILE* input, P31Survey* survey) {
    // Measured, not read: an input far longer than an image costs nothing more.
    // A device or FIFO has no length to measure (a character device gives 0,
    // a FIFO none): an input that ended before a whole image is as long as
    // what was read; one that did not, and measures less, is of a length
    // that can't be measured.
    uint64_t measured = 0;
    bool measuredWell = StreamLength(input, &measured) == 1 && measured >= survey->bytesRead;
    survey->lengthKnown = measuredWell || survey->bytesRead < P31_IMAGE_SIZE;
    survey->length = measuredWell ? measured : survey->bytesRead;
}

ConversionResult SurveyP31Image(FILE* input, P31Survey* survey) {
    StartP31Survey(survey);
    uint8_t p31Track[P31_TRACK_SIZE];
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        if (!ReadP31Track(input, track, p31Track, survey)) {
            return CONVERSION_READ_FAILED;
        }
    }
    FinishP31Survey(input, survey);
    return CONVERSION_DONE;
}

P31LeftBehind CountP31LeftBehind(const P31Survey& survey) {
    P31LeftBehind leftBehind = {};
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        if (track % D88_HEADS != 0) {
            leftBehind.oddTracks += survey.trackHoldsData[track] ? 1 : 0;
        } else {
            leftBehind.secondHalves += survey.secondHalvesHoldingData[track];
        }
    }
    if (survey.lengthKnown && survey.length > P31_IMAGE_SIZE) {
        leftBehind.bytesPastImage = survey.length - P31_IMAGE_SIZE;
    }
    return leftBehind;
}

// Bytes of one item of the notice's list, with its terminator.
constexpr size_t ITEM_CAPACITY = 96;

void DescribeP31LeftBehind(const P31Survey& survey, char* notice) {
    P31LeftBehind leftBehind = CountP31LeftBehind(survey);
    char items[3][ITEM_CAPACITY] = {};
    size_t count = 0;
    if (leftBehind.oddTracks > 0) {
        AppendCount(items[count++], ITEM_CAPACITY, leftBehind.oddTracks, "odd track", "odd tracks");
    }
    if (leftBehind.secondHalves > 0) {
        AppendText(items[count], ITEM_CAPACITY, leftBehind.secondHalves == 1 ? "the second half of " : "the second halves of ");
        AppendCount(items[count++], ITEM_CAPACITY, leftBehind.secondHalves, "slot", "slots");
    }
    if (leftBehind.bytesPastImage > 0) {
        AppendCount(items[count], ITEM_CAPACITY, leftBehind.bytesPastImage, "byte", "bytes");
        AppendText(items[count], ITEM_CAPACITY, " past the first ");
        AppendNumber(items[count++], ITEM_CAPACITY, P31_IMAGE_SIZE);
    }
    notice[0] = '\0';
    if (count > 0) {
        const char* list[3] = {items[0], items[1], items[2]};
        AppendText(notice, NOTICE_CAPACITY, "Left behind: ");
        AppendList(notice, NOTICE_CAPACITY, list, count);
        AppendText(notice, NOTICE_CAPACITY, ".");
    }
}

P31Shortfall P31ShortfallOf(uint64_t length) {
    // Cylinder c holds the data halves of the slots of P31 track 2c, which
    // starts at c x 16,384 (two tracks a cylinder): any byte of it present
    // reaches sector 1 of the cylinder at least.
    constexpr uint64_t CYLINDER_SPAN = D88_HEADS * P31_TRACK_SIZE;
    P31Shortfall shortfall = {SINGLE_SIDED_CYLINDERS, false, P31_SLOTS_PER_TRACK, false};
    if (length >= P31_IMAGE_SIZE) {
        return shortfall;
    }
    shortfall.firstBlankCylinder = static_cast<size_t>((length + CYLINDER_SPAN - 1) / CYLINDER_SPAN);
    if (shortfall.firstBlankCylinder == 0) {
        return shortfall;
    }
    uint64_t within = length - (shortfall.firstBlankCylinder - 1) * CYLINDER_SPAN;  // 1 to 16,384
    uint64_t whole = within < SECTOR_DATA_SIZE ? 0 : (within - SECTOR_DATA_SIZE) / P31_SLOT_SIZE + 1;
    if (whole < P31_SLOTS_PER_TRACK) {
        shortfall.cylinderBreaksOff = true;
        shortfall.wholeSectors = static_cast<size_t>(whole);
        shortfall.sectorCutInside = within > whole * P31_SLOT_SIZE;
    }
    return shortfall;
}

uint64_t P31LooksLikeD88(const P31Survey& survey) {
    if (!survey.lengthKnown) {
        return 0;
    }
    D88Header header = DecodeD88Header(survey.leadingBytes);
    if (header.diskSize != survey.length) {
        return 0;
    }
    D88TableShape table = D88TableShapeOf(header.trackOffsets);
    uint64_t firstTrack = UINT64_MAX;
    for (size_t index = 0; index < table.entries; ++index) {
        uint64_t offset = header.trackOffsets[index];
        if (offset >= table.headerEnd && offset < firstTrack) {
            firstTrack = offset;
        }
    }
    return firstTrack < survey.length ? firstTrack : 0;
}

// "cylinders 7 to 39 are blank", "cylinder 39 is blank".
static void AppendBlankCylinders(char* text, size_t first) {
    size_t last = SINGLE_SIDED_CYLINDERS - 1;
    AppendText(text, NOTICE_CAPACITY, first == last ? "cylinder " : "cylinders ");
    AppendNumber(text, NOTICE_CAPACITY, first);
    if (first != last) {
        AppendText(text, NOTICE_CAPACITY, " to ");
        AppendNumber(text, NOTICE_CAPACITY, last);
    }
    AppendText(text, NOTICE_CAPACITY, first == last ? " is blank" : " are blank");
}

// The line of an input shorter or longer than a P31 image; nothing for one
// of the right length, or of a length that can't be measured. Returns true
// when the D88 image lacks bytes of its sectors.
static bool AppendLengthLine(const P31Survey& survey, char* text) {
    if (!survey.lengthKnown || survey.length == P31_IMAGE_SIZE) {
        return false;
    }
    AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
    if (survey.length > P31_IMAGE_SIZE) {
        AppendText(text, NOTICE_CAPACITY, "Long: ");
        AppendCount(text, NOTICE_CAPACITY, survey.length, "byte", "bytes");
        AppendText(text, NOTICE_CAPACITY, ", ");
        AppendNumber(text, NOTICE_CAPACITY, survey.length - P31_IMAGE_SIZE);
        AppendText(text, NOTICE_CAPACITY, " more than a P31 image: the D88 image is made of the first ");
        AppendNumber(text, NOTICE_CAPACITY, P31_IMAGE_SIZE);
        AppendText(text, NOTICE_CAPACITY, ", and the rest is not read.");
        return false;
    }
    AppendText(text, NOTICE_CAPACITY, "Short: ");
    AppendCount(text, NOTICE_CAPACITY, survey.length, "byte", "bytes");
    AppendText(text, NOTICE_CAPACITY, ", ");
    AppendNumber(text, NOTICE_CAPACITY, P31_IMAGE_SIZE - survey.length);
    AppendText(text, NOTICE_CAPACITY, " fewer than a P31 image");
    P31Shortfall shortfall = P31ShortfallOf(survey.length);
    bool blank = shortfall.firstBlankCylinder < SINGLE_SIDED_CYLINDERS;
    if (shortfall.firstBlankCylinder == 0) {
        AppendText(text, NOTICE_CAPACITY, ": the D88 image is blank.");
    } else if (!blank && !shortfall.cylinderBreaksOff) {
        AppendText(text, NOTICE_CAPACITY, "; the D88 image holds none of the bytes it lacks, and is whole.");
    } else {
        AppendText(text, NOTICE_CAPACITY, ": in the D88 image, ");
        if (shortfall.cylinderBreaksOff) {
            AppendText(text, NOTICE_CAPACITY, "cylinder ");
            AppendNumber(text, NOTICE_CAPACITY, shortfall.firstBlankCylinder - 1);
            AppendText(text, NOTICE_CAPACITY,
                       shortfall.sectorCutInside ? " breaks off in sector " : " breaks off after sector ");
            AppendNumber(text, NOTICE_CAPACITY, shortfall.wholeSectors + (shortfall.sectorCutInside ? 1 : 0));
            AppendText(text, NOTICE_CAPACITY, blank ? " and " : "");
        }
        if (blank) {
            AppendBlankCylinders(text, shortfall.firstBlankCylinder);
        }
        AppendText(text, NOTICE_CAPACITY, ".");
    }
    return blank || shortfall.cylinderBreaksOff;
}

// The lines that come before the one of what was left behind, one to a
// line. Returns true when one of them warns.
static bool DescribeP31Input(const P31Survey& survey, char* text) {
    text[0] = '\0';
    bool warns = false;
    uint64_t firstTrack = P31LooksLikeD88(survey);
    if (firstTrack != 0) {
        AppendText(text, NOTICE_CAPACITY, "This may not be a P31 image: it starts with a D88 header that gives the "
                                          "file's own length, ");
        AppendCount(text, NOTICE_CAPACITY, survey.length, "byte", "bytes");
        AppendText(text, NOTICE_CAPACITY, ", and a first track behind the header, at byte ");
        AppendNumber(text, NOTICE_CAPACITY, firstTrack);
        AppendText(text, NOTICE_CAPACITY, ". The D88 image may hold nothing of use.");
        warns = true;
    }
    warns = AppendLengthLine(survey, text) || warns;
    bool anyData = false;
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        anyData = anyData || survey.trackHoldsData[track];
    }
    if (survey.bytesRead > 0 && !anyData) {
        // An unformatted or wiped disk: nothing is wrong with it.
        AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
        AppendText(text, NOTICE_CAPACITY,
                   "Blank disk: the P31 image holds only zero bytes, and so does every sector of the D88 image.");
    }
    return warns;
}

bool DescribeP31Conversion(const P31Survey& survey, char* notice) {
    bool warns = DescribeP31Input(survey, notice);
    char leftBehindLine[NOTICE_CAPACITY];
    DescribeP31LeftBehind(survey, leftBehindLine);
    if (leftBehindLine[0] != '\0') {
        AppendText(notice, NOTICE_CAPACITY, notice[0] != '\0' ? "\n" : "");
        AppendText(notice, NOTICE_CAPACITY, leftBehindLine);
    }
    return warns;
}

// Bytes of one line of the description, with its terminator.
constexpr size_t LINE_CAPACITY = 512;

// "N (ranges)" of the tracks of one parity that the test picks, or "none".
static void AppendTracks(char* line, const bool* picked) {
    size_t count = 0;
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        count += picked[track] ? 1 : 0;
    }
    if (count == 0) {
        AppendText(line, LINE_CAPACITY, "none");
        return;
    }
    AppendNumber(line, LINE_CAPACITY, count);
    AppendText(line, LINE_CAPACITY, count == 1 ? " (track " : " (tracks ");
    AppendRanges(line, LINE_CAPACITY, picked, P31_TRACKS, D88_HEADS);
    AppendText(line, LINE_CAPACITY, ")");
}

void PrintP31Description(const P31Survey& survey, FILE* description) {
    char line[LINE_CAPACITY] = "P31 image of ";
    if (!survey.lengthKnown) {
        AppendText(line, LINE_CAPACITY, "a length that can't be measured; ");
        AppendNumber(line, LINE_CAPACITY, survey.bytesRead);
        AppendText(line, LINE_CAPACITY, " bytes read");
    } else {
        AppendCount(line, LINE_CAPACITY, survey.length, "byte", "bytes");
        if (survey.length < P31_IMAGE_SIZE) {
            AppendText(line, LINE_CAPACITY, ", ");
            AppendNumber(line, LINE_CAPACITY, P31_IMAGE_SIZE - survey.length);
            AppendText(line, LINE_CAPACITY, " short of a whole image: the rest is taken as zero bytes");
        } else if (survey.length > P31_IMAGE_SIZE) {
            AppendText(line, LINE_CAPACITY, ": a whole image and ");
            AppendCount(line, LINE_CAPACITY, survey.length - P31_IMAGE_SIZE, "byte", "bytes");
            AppendText(line, LINE_CAPACITY, " more");
        }
    }
    fprintf(description, "%s.\n", line);

    bool oddWithData[P31_TRACKS] = {};
    bool evenWithHalves[P31_TRACKS] = {};
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        bool odd = track % D88_HEADS != 0;
        oddWithData[track] = odd && survey.trackHoldsData[track];
        evenWithHalves[track] = !odd && survey.secondHalvesHoldingData[track] > 0;
    }
    line[0] = '\0';
    AppendTracks(line, oddWithData);
    fprintf(description, "Odd tracks holding data: %s.\n", line);

    P31LeftBehind leftBehind = CountP31LeftBehind(survey);
    line[0] = '\0';
    if (leftBehind.secondHalves > 0) {
        AppendCount(line, LINE_CAPACITY, leftBehind.secondHalves, "slot", "slots");
        AppendText(line, LINE_CAPACITY, " of ");
    }
    AppendTracks(line, evenWithHalves);
    fprintf(description, "Even tracks whose slots hold data in their second half: %s.\n", line);

    fprintf(description,
            "Kept: the first 256 bytes of the 640 slots of the 40 even tracks, as cylinders 0 to 39 of the "
            "D88 image.\n");
    // The conversion's notice, line for line, and what it leaves behind.
    char notice[NOTICE_CAPACITY];
    DescribeP31Input(survey, notice);
    if (notice[0] != '\0') {
        fprintf(description, "%s\n", notice);
    }
    DescribeP31LeftBehind(survey, notice);
    fprintf(description, "%s\n", notice[0] != '\0' ? notice : "Nothing is left behind.");
}
