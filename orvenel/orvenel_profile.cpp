/*
 * Fills the D88-to-P31 profile: file extensions, messages, help text and the callbacks that do the
 * work. Opening resets the D88 reader, opens the file and finds the disks in it; counting,
 * selecting and naming read that disk list, so they follow an open. Converting writes the P31
 * image, then turns the reader's tally of what was left behind into the notice, with each line
 * prefixed by the disk number when the file holds more than one disk.
 */
#include "orvenel_profile.h"

#include <cstring>

#include "d88_reader.h"
#include "d88_survey.h"
#include "d88_to_p31.h"
#include "language.h"

static int OpenD88Input(const char* path, InputFacts* facts) {
    D88Reset();
    if (!D88Open(path, facts)) {
        return 0;
    }
    // Finds the disks at once, so the disk count and names are ready after a successful open.
    FindD88Disks();
    return 1;
}

// "Disk 2: " before each line of a notice about one disk of several.
static void NameDiskInLines(size_t disk, char* text) {
    char original[NOTICE_CAPACITY];
    // Works from a copy because text is rebuilt in place: with disk index 1, "A\nB" becomes "Disk
    // 2: A\nDisk 2: B".
    memcpy(original, text, NOTICE_CAPACITY);
    char number[32] = "";
    AppendNumber(number, sizeof number, disk + 1);
    text[0] = '\0';
    // Stops on an empty remainder, so a trailing newline adds no bare prefix.
    for (char* line = original; line != nullptr && *line != '\0';) {
        char* end = strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
        AppendLocalized2(text, NOTICE_CAPACITY, "Disk %1$s: %2$s", number, line);
        line = end != nullptr ? end + 1 : nullptr;
    }
}

// The counts come from the walks the conversion made: no track is read again.
static ConversionResult ConvertOpenD88(FILE* output, ConversionNotice* notice) {
    ConversionResult result = ConvertD88ToP31(output);
    D88LeftBehind leftBehind;
    TallyD88Conversion(&leftBehind);
    notice->warning = DescribeD88Conversion(leftBehind, notice->text);
    if (D88State().diskCount > 1) {
        NameDiskInLines(D88State().disk, notice->text);
    }
    return result;
}

static size_t CountD88Disks() {
    return D88State().diskCount;
}

static int SelectD88Disk(size_t index) {
    return D88ReadDisk(index);
}

// "Disk 2 ("NAME")".
static void NameD88Disk(size_t index, char* label, size_t capacity) {
    char number[32] = "";
    char name[NOTICE_CAPACITY] = "";
    // Numbers count from one: index 0 is named Disk 1.
    AppendNumber(number, sizeof number, index + 1);
    AppendD88DiskName(name, sizeof name, D88State().disks[index].name);
    AppendLocalized2(label, capacity, "Disk %1$s (%2$s)", number, name);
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
       "slot s of each track holds 256 bytes of the sector numbered s + 1. A D88\n"
       "file that holds several disks gives one P31 image for each: the first under\n"
       "the usual name, the others numbered after it (GAME[2].P31, GAME[3].P31...).\n"
       "A .D77 file is taken as a D88 file.\n"),
    OpenD88Input,
    ConvertOpenD88,
    PrintD88Description,
    D88Close,
    ".D77",
    CountD88Disks,
    SelectD88Disk,
    NameD88Disk,
};
