/*
 * Reads a P31 image one track at a time into a shared P31Survey, then turns that survey into the
 * conversion's notice and into the longer description. StartP31Survey, one ReadP31Track call for
 * each track in order, then FinishP31Survey must run in that order, as SurveyP31Image does; every
 * other function only reads the finished survey. The survey records which tracks hold non-zero
 * bytes, how many slots of each track hold data past their sector half, the first D88_HEADER_SIZE
 * bytes, and the input's length. The describing functions append localized text into buffers of
 * NOTICE_CAPACITY or LINE_CAPACITY bytes and start a new line only when text is already there.
 */
#include "p31_survey.h"

#include <cstring>

#include "language.h"
#include "platform.h"
#include "report_text.h"

// Zeroes every count, flag and length, so a reused survey keeps nothing from an earlier input.
void StartP31Survey(P31Survey* survey) {
    memset(survey, 0, sizeof *survey);
}

// Compared with the runtime's block comparison, which goes many bytes at a
// time: a whole image is looked at on every conversion.
static const uint8_t ZERO_TRACK[P31_TRACK_SIZE] = {};

// size must not exceed P31_TRACK_SIZE, since the comparison runs over that many bytes of
// ZERO_TRACK.
static bool HoldsData(const uint8_t* bytes, size_t size) {
    return memcmp(bytes, ZERO_TRACK, size) != 0;
}

// Returns 0 only when the read came up short because of a stream error; an input that ends early
// counts as read, and the missing bytes count as zero bytes.
int ReadP31Track(FILE* input, size_t track, uint8_t* bytes, P31Survey* survey) {
    size_t got = fread(bytes, 1, P31_TRACK_SIZE, input);
    // The zero fill comes before the error check, so a track cut short at end of input is surveyed
    // as if padded with zeros.
    memset(bytes + got, 0, P31_TRACK_SIZE - got);
    if (got < P31_TRACK_SIZE && ferror(input)) {
        return 0;
    }
    survey->bytesRead += got;
    // trackHoldsData looks at the whole track, while the loop below looks only at the filler half
    // of each slot, after its SECTOR_DATA_SIZE data bytes.
    survey->trackHoldsData[track] = HoldsData(bytes, P31_TRACK_SIZE);
    uint8_t halves = 0;
    for (size_t slot = 0; slot < P31_SLOTS_PER_TRACK; ++slot) {
        if (HoldsData(bytes + slot * P31_SLOT_SIZE + SECTOR_DATA_SIZE, P31_FILLER_SIZE)) {
            ++halves;
        }
    }
    survey->secondHalvesHoldingData[track] = halves;
    // Only track 0 is kept for P31LooksLikeD88, which checks whether the input starts with a D88
    // header.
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
    // A measured length below bytesRead, such as the 0 of a character device, is taken as a failed
    // measurement.
    bool measuredWell = StreamLength(input, &measured) == 1 && measured >= survey->bytesRead;
    survey->lengthKnown = measuredWell || survey->bytesRead < P31_IMAGE_SIZE;
    survey->length = measuredWell ? measured : survey->bytesRead;
}

// Returns CONVERSION_READ_FAILED from the first track that fails, without measuring the length, so
// lengthKnown and length stay zero.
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

// Counts only what the conversion drops: data on odd tracks, filler halves holding data on even
// tracks, and bytes beyond a whole image when the length is known.
P31LeftBehind CountP31LeftBehind(const P31Survey& survey) {
    P31LeftBehind leftBehind = {};
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        // Each even track becomes one cylinder, so only the filler halves of its slots are lost;
        // an odd track is lost whole and counts once, however many of its bytes hold data.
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

// notice gets an empty string when nothing is left behind, and otherwise one sentence that joins
// up to three items, each formatted into its own ITEM_CAPACITY buffer.
void DescribeP31LeftBehind(const P31Survey& survey, char* notice) {
    P31LeftBehind leftBehind = CountP31LeftBehind(survey);
    char items[3][ITEM_CAPACITY] = {};
    size_t count = 0;
    if (leftBehind.oddTracks > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, leftBehind.oddTracks, "%1$s odd track",
                             "%1$s odd tracks");
    }
    if (leftBehind.secondHalves > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, leftBehind.secondHalves, "the second half of %1$s slot",
                             "the second halves of %1$s slots");
    }
    if (leftBehind.bytesPastImage > 0) {
        char bytes[32] = "";
        char image[32] = "";
        AppendNumber(bytes, sizeof bytes, leftBehind.bytesPastImage);
        AppendNumber(image, sizeof image, P31_IMAGE_SIZE);
        AppendLocalized2(items[count++], ITEM_CAPACITY,
                         leftBehind.bytesPastImage == 1 ? "%1$s byte past the first %2$s"
                                                         : "%1$s bytes past the first %2$s",
                         bytes, image);
    }
    // The notice is cleared after the items are built, so a caller's old text never survives when
    // nothing is left behind.
    notice[0] = '\0';
    if (count > 0) {
        const char* list[3] = {items[0], items[1], items[2]};
        char joined[NOTICE_CAPACITY] = "";
        AppendLocalizedList(joined, sizeof joined, list, count);
        AppendLocalized1(notice, NOTICE_CAPACITY, "Left behind: %1$s.", joined);
    }
}

// The result's defaults, all cylinders present and none breaking off, stand for an input of a
// whole image or more; length 0 returns firstBlankCylinder 0 with those other defaults.
P31Shortfall P31ShortfallOf(uint64_t length) {
    // Cylinder c holds the data halves of the slots of P31 track 2c, which
    // starts at c x 16,384 (two tracks a cylinder): any byte of it present
    // reaches sector 1 of the cylinder at least.
    constexpr uint64_t CYLINDER_SPAN = D88_HEADS * P31_TRACK_SIZE;
    P31Shortfall shortfall = {SINGLE_SIDED_CYLINDERS, false, P31_SLOTS_PER_TRACK, false};
    if (length >= P31_IMAGE_SIZE) {
        return shortfall;
    }
    // Rounds up: a cylinder holding any byte of the input is not blank. For 20,000 bytes this
    // gives 2, so cylinders 0 and 1 hold something.
    shortfall.firstBlankCylinder = static_cast<size_t>((length + CYLINDER_SPAN - 1) / CYLINDER_SPAN);
    if (shortfall.firstBlankCylinder == 0) {
        return shortfall;
    }
    uint64_t within = length - (shortfall.firstBlankCylinder - 1) * CYLINDER_SPAN;  // 1 to 16,384
    // With the 256-byte data halves in 512-byte slots, 20,000 bytes gives within = 3,616 and whole
    // = (3,616 - 256) / 512 + 1 = 7.
    uint64_t whole = within < SECTOR_DATA_SIZE ? 0 : (within - SECTOR_DATA_SIZE) / P31_SLOT_SIZE + 1;
    if (whole < P31_SLOTS_PER_TRACK) {
        shortfall.cylinderBreaksOff = true;
        shortfall.wholeSectors = static_cast<size_t>(whole);
        // True when the input ends inside a data half. For 3,616, slot 7 starts at 3,584, so the
        // notice says cylinder 1 breaks off in sector 8; for 3,400 it ends in slot 6's filler, so
        // cylinder 1 breaks off after sector 7.
        shortfall.sectorCutInside = within > whole * P31_SLOT_SIZE;
    }
    return shortfall;
}

// Returns the offset of the first track of a D88 image the input seems to be, or 0 when it does
// not look like one.
uint64_t P31LooksLikeD88(const P31Survey& survey) {
    if (!survey.lengthKnown) {
        return 0;
    }
    D88Header header = DecodeD88Header(survey.leadingBytes);
    // A header whose disk size differs from the measured length is taken as chance bytes, not as a
    // D88 image.
    if (header.diskSize != survey.length) {
        return 0;
    }
    D88TableShape table = D88TableShapeOf(header.trackOffsets);
    uint64_t firstTrack = UINT64_MAX;
    for (size_t index = 0; index < table.entries; ++index) {
        uint64_t offset = header.trackOffsets[index];
        // Offsets inside the header's own table area are skipped; the lowest remaining offset is
        // the candidate first track.
        if (offset >= table.headerEnd && offset < firstTrack) {
            firstTrack = offset;
        }
    }
    // A first track at or beyond the end of the file means the header describes nothing in this
    // input.
    return firstTrack < survey.length ? firstTrack : 0;
}

// "cylinders 7 to 39 are blank", "cylinder 39 is blank".
static void AppendBlankCylinders(char* text, size_t capacity, size_t first) {
    // first is the index of the first blank cylinder and is below SINGLE_SIDED_CYLINDERS; the
    // range always runs to the last cylinder.
    size_t last = SINGLE_SIDED_CYLINDERS - 1;
    char firstNumber[32] = "";
    char lastNumber[32] = "";
    AppendNumber(firstNumber, sizeof firstNumber, first);
    AppendNumber(lastNumber, sizeof lastNumber, last);
    AppendLocalized2(text, capacity, first == last ? "cylinder %1$s is blank" : "cylinders %1$s to %2$s are blank",
                     firstNumber, lastNumber);
}

// The line of an input shorter or longer than a P31 image; nothing for one
// of the right length, or of a length that can't be measured. Returns true
// when the D88 image lacks bytes of its sectors.
static bool AppendLengthLine(const P31Survey& survey, char* text) {
    // An unmeasurable length gives no line, since neither a shortfall nor an excess can be told.
    if (!survey.lengthKnown || survey.length == P31_IMAGE_SIZE) {
        return false;
    }
    AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
    char length[64] = "";
    char difference[32] = "";
    char image[32] = "";
    AppendLocalizedCount(length, sizeof length, survey.length, "%1$s byte", "%1$s bytes");
    AppendNumber(image, sizeof image, P31_IMAGE_SIZE);
    // A long input never warns here, because every sector of the D88 image is filled; only the
    // trailing bytes go unread.
    if (survey.length > P31_IMAGE_SIZE) {
        AppendNumber(difference, sizeof difference, survey.length - P31_IMAGE_SIZE);
        AppendLocalized3(text, NOTICE_CAPACITY,
                         "Long: %1$s, %2$s more than a P31 image: the D88 image is made of the first %3$s, and the "
                         "rest is not read.",
                         length, difference, image);
        return false;
    }
    AppendNumber(difference, sizeof difference, P31_IMAGE_SIZE - survey.length);
    P31Shortfall shortfall = P31ShortfallOf(survey.length);
    bool blank = shortfall.firstBlankCylinder < SINGLE_SIDED_CYLINDERS;
    // firstBlankCylinder 0 means an empty input, so every cylinder is blank.
    if (shortfall.firstBlankCylinder == 0) {
        AppendLocalized2(text, NOTICE_CAPACITY, "Short: %1$s, %2$s fewer than a P31 image: the D88 image is blank.",
                         length, difference);
    } else if (!blank && !shortfall.cylinderBreaksOff) {
        AppendLocalized2(text, NOTICE_CAPACITY,
                         "Short: %1$s, %2$s fewer than a P31 image; the D88 image holds none of the bytes it "
                         "lacks, and is whole.",
                         length, difference);
    } else {
        // What becomes of the D88 image: the cylinder that breaks off, the
        // blank ones, or both.
        char parts[2][160] = {};
        size_t count = 0;
        if (shortfall.cylinderBreaksOff) {
            char cylinder[32] = "";
            char sector[32] = "";
            AppendNumber(cylinder, sizeof cylinder, shortfall.firstBlankCylinder - 1);
            AppendNumber(sector, sizeof sector, shortfall.wholeSectors + (shortfall.sectorCutInside ? 1 : 0));
            AppendLocalized2(parts[count++], sizeof parts[0],
                             shortfall.sectorCutInside ? "cylinder %1$s breaks off in sector %2$s"
                                                       : "cylinder %1$s breaks off after sector %2$s",
                             cylinder, sector);
        }
        if (blank) {
            AppendBlankCylinders(parts[count++], sizeof parts[0], shortfall.firstBlankCylinder);
        }
        const char* list[2] = {parts[0], parts[1]};
        char effect[NOTICE_CAPACITY] = "";
        AppendLocalizedList(effect, sizeof effect, list, count);
        AppendLocalized3(text, NOTICE_CAPACITY, "Short: %1$s, %2$s fewer than a P31 image: in the D88 image, %3$s.",
                         length, difference, effect);
    }
    // True whenever the D88 image lacks sector bytes; the caller treats this as a warning.
    return blank || shortfall.cylinderBreaksOff;
}

// The lines that come before the one of what was left behind, one to a
// line. Returns true when one of them warns.
static bool DescribeP31Input(const P31Survey& survey, char* text) {
    // Holds up to three lines, in this order: the D88 look-alike line, the length line, and the
    // blank disk line.
    text[0] = '\0';
    bool warns = false;
    uint64_t firstTrack = P31LooksLikeD88(survey);
    if (firstTrack != 0) {
        char length[64] = "";
        char offset[32] = "";
        AppendLocalizedCount(length, sizeof length, survey.length, "%1$s byte", "%1$s bytes");
        AppendNumber(offset, sizeof offset, firstTrack);
        AppendLocalized2(text, NOTICE_CAPACITY,
                         "This may not be a P31 image: it starts with a D88 header that gives the file's own "
                         "length, %1$s, and a first track behind the header, at byte %2$s. The D88 image may "
                         "hold nothing of use.",
                         length, offset);
        warns = true;
    }
    // The length line is appended even when the D88 warning came first, and either one makes the
    // result a warning.
    warns = AppendLengthLine(survey, text) || warns;
    bool anyData = false;
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        anyData = anyData || survey.trackHoldsData[track];
    }
    // Needs bytesRead above 0, so an empty input gets only the short line and no blank disk line;
    // this line never warns.
    if (survey.bytesRead > 0 && !anyData) {
        // An unformatted or wiped disk: nothing is wrong with it.
        AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
        AppendLocalized(text, NOTICE_CAPACITY,
                        "Blank disk: the P31 image holds only zero bytes, and so does every sector of the D88 image.");
    }
    return warns;
}

// Only the input lines decide the return value; what is left behind is reported but never warns.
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
    // picked holds P31_TRACKS flags; AppendRanges gets D88_HEADS as its step, so each range runs
    // through tracks of one parity.
    size_t count = 0;
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        count += picked[track] ? 1 : 0;
    }
    if (count == 0) {
        AppendLocalized(line, LINE_CAPACITY, "none");
        return;
    }
    char number[32] = "";
    char ranges[LINE_CAPACITY] = "";
    AppendNumber(number, sizeof number, count);
    AppendRanges(ranges, sizeof ranges, picked, P31_TRACKS, D88_HEADS);
    AppendLocalized2(line, LINE_CAPACITY, count == 1 ? "%1$s (track %2$s)" : "%1$s (tracks %2$s)", number, ranges);
}

// Writes one line each for the length, the odd tracks, the even tracks with filler data, and what
// is kept, then the conversion's own notice lines, and ends with what is left behind or a line
// saying nothing is.
void PrintP31Description(const P31Survey& survey, FILE* description) {
    char line[LINE_CAPACITY] = "";
    char length[64] = "";
    char difference[64] = "";
    // Without a measured length, the bytes read, at most a whole image, are all that can be given.
    if (!survey.lengthKnown) {
        AppendNumber(length, sizeof length, survey.bytesRead);
        AppendLocalized1(line, LINE_CAPACITY, "P31 image of a length that can't be measured; %1$s bytes read.", length);
    } else {
        AppendLocalizedCount(length, sizeof length, survey.length, "%1$s byte", "%1$s bytes");
        if (survey.length < P31_IMAGE_SIZE) {
            AppendNumber(difference, sizeof difference, P31_IMAGE_SIZE - survey.length);
            AppendLocalized2(line, LINE_CAPACITY,
                             "P31 image of %1$s, %2$s short of a whole image: the rest is taken as zero bytes.",
                             length, difference);
        } else if (survey.length > P31_IMAGE_SIZE) {
            AppendLocalizedCount(difference, sizeof difference, survey.length - P31_IMAGE_SIZE, "%1$s byte",
                                 "%1$s bytes");
            AppendLocalized2(line, LINE_CAPACITY, "P31 image of %1$s: a whole image and %2$s more.", length,
                             difference);
        } else {
            AppendLocalized1(line, LINE_CAPACITY, "P31 image of %1$s.", length);
        }
    }
    fprintf(description, "%s\n", line);

    // Both arrays cover every track, with the other parity left false, so AppendTracks can count
    // and group them over the same indexes.
    bool oddWithData[P31_TRACKS] = {};
    bool evenWithHalves[P31_TRACKS] = {};
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        bool odd = track % D88_HEADS != 0;
        oddWithData[track] = odd && survey.trackHoldsData[track];
        evenWithHalves[track] = !odd && survey.secondHalvesHoldingData[track] > 0;
    }
    char tracks[LINE_CAPACITY] = "";
    AppendTracks(tracks, oddWithData);
    line[0] = '\0';
    AppendLocalized1(line, LINE_CAPACITY, "Odd tracks holding data: %1$s.", tracks);
    fprintf(description, "%s\n", line);

    P31LeftBehind leftBehind = CountP31LeftBehind(survey);
    tracks[0] = '\0';
    AppendTracks(tracks, evenWithHalves);
    char slots[LINE_CAPACITY] = "";
    if (leftBehind.secondHalves > 0) {
        char number[32] = "";
        AppendNumber(number, sizeof number, leftBehind.secondHalves);
        AppendLocalized2(slots, sizeof slots, leftBehind.secondHalves == 1 ? "%1$s slot of %2$s" : "%1$s slots of %2$s",
                         number, tracks);
    } else {
        AppendText(slots, sizeof slots, tracks);
    }
    line[0] = '\0';
    AppendLocalized1(line, LINE_CAPACITY, "Even tracks whose slots hold data in their second half: %1$s.", slots);
    fprintf(description, "%s\n", line);

    fprintf(description, "%s\n",
            Localized("Kept: the first 256 bytes of the 640 slots of the 40 even tracks, as cylinders 0 to 39 of the "
                      "D88 image."));
    // The conversion's notice, line for line, and what it leaves behind.
    char notice[NOTICE_CAPACITY];
    // The warning flag is not needed here; the same notice buffer is reused for the left-behind
    // line below.
    DescribeP31Input(survey, notice);
    if (notice[0] != '\0') {
        fprintf(description, "%s\n", notice);
    }
    DescribeP31LeftBehind(survey, notice);
    fprintf(description, "%s\n", notice[0] != '\0' ? notice : Localized("Nothing is left behind."));
}
