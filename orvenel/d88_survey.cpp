#include "d88_survey.h"

#include <cstring>

#include "image_layouts.h"
#include "language.h"
#include "report_text.h"
#include "shift_jis.h"

D88TableShape D88TrackTable() {
    return D88TableShapeOf(D88State().header.trackOffsets);
}

bool IsD88Track(const D88TableShape& table, size_t index) {
    uint32_t offset = D88State().header.trackOffsets[index];
    return index < table.entries && offset != 0 && offset >= table.headerEnd;
}

// True when the track index is one that the conversion reads.
static bool ConversionUses(size_t index, bool twoDD) {
    return twoDD ? index % D88_HEADS == 0 && index < P31_TRACKS * D88_HEADS : index < P31_TRACKS;
}

// The kind of disk that a media type names, or null for one that D88 does not know.
static const char* D88MediaName(uint8_t mediaType) {
    switch (mediaType) {
        case MEDIA_2D: return "2D";
        case MEDIA_2DD: return "2DD";
        case MEDIA_2HD: return "2HD";
        case MEDIA_1D: return "1D";
        case MEDIA_1DD: return "1DD";
        default: return nullptr;
    }
}

static bool IsD88MediaType(uint8_t mediaType) {
    return D88MediaName(mediaType) != nullptr;
}

// A kind of disk that D88 knows and a P31 image does not hold (2HD, 1D, 1DD).
static bool IsOtherKindOfDisk(uint8_t mediaType) {
    return IsD88MediaType(mediaType) && mediaType != MEDIA_2D && mediaType != MEDIA_2DD;
}

// "0x5A": a byte of the header as it is written in the lines.
static void AppendHexByte(char* text, size_t capacity, uint8_t byte) {
    static const char HEX[] = "0123456789ABCDEF";
    char code[] = "0x00";
    code[2] = HEX[byte / 16];
    code[3] = HEX[byte % 16];
    AppendText(text, capacity, code);
}

// The singular or the plural template, as the count asks, with the count in
// digits as %1$s and the other argument as %2$s.
static void AppendCountWith(char* text, size_t capacity, uint64_t value, const char* singular, const char* plural,
                            const char* other) {
    char number[32] = "";
    AppendNumber(number, sizeof number, value);
    AppendLocalized2(text, capacity, value == 1 ? singular : plural, number, other);
}

// True when a track of the table starts with a whole record in the file that
// is not 16 zero bytes. Reads a record's bytes at most, and walks nothing.
static bool LeadsToARecord(const D88TableShape& table) {
    const D88Reader& state = D88State();
    for (size_t index = 0; index < table.entries; ++index) {
        uint64_t offset = state.header.trackOffsets[index];
        if (!IsD88Track(table, index) || offset + D88_SECTOR_HEADER_SIZE > state.diskLength ||
            !D88ReadSectorHeader(offset)) {
            continue;
        }
        uint8_t bytes[D88_SECTOR_HEADER_SIZE];
        EncodeD88SectorHeader(state.currentSector, bytes);
        for (uint8_t byte : bytes) {
            if (byte != 0) {
                return true;
            }
        }
    }
    return false;
}

// Numbers that a sector can have and still fill a slot: 1 to 16.
static bool HasASlot(size_t number) {
    return number >= 1 && number <= P31_SLOTS_PER_TRACK;
}

void TallyD88Track(const D88TrackSectors& track, D88SectorTally* tally) {
    for (size_t number = 0; number < D88_SECTOR_IDS; ++number) {
        uint64_t recordOffset = track.recordOffsets[number];
        if (recordOffset == 0) {
            continue;
        }
        uint16_t dataSize = track.dataSizes[number];
        uint64_t held = D88BytesHeld(recordOffset + D88_SECTOR_HEADER_SIZE, dataSize);
        if (!HasASlot(number)) {
            tally->outsideSlots += 1;
            tally->outsideBytes += held;
        } else if (number > track.sectorCount) {
            tally->pastCount += 1;
            tally->pastCountBytes += held;
        } else {
            tally->carried += 1;
            if (held > SECTOR_DATA_SIZE) {
                tally->longSectors += 1;
                tally->longBytes += held - SECTOR_DATA_SIZE;
            }
            if (dataSize < SECTOR_DATA_SIZE) {
                tally->shortSectors += 1;
            }
            tally->deletedMarks += HasSectorNumber(track.numbersDeleted, number) ? 1 : 0;
            tally->readErrors += HasSectorNumber(track.numbersWithReadError, number) ? 1 : 0;
            tally->singleDensity += HasSectorNumber(track.numbersSingleDensity, number) ? 1 : 0;
        }
    }
    tally->pastCount += track.recordsPastCount;
    tally->pastCountBytes += track.bytesPastCount;
    tally->repeated += track.repeatedRecords;
    tally->repeatedBytes += track.repeatedBytes;
    tally->cutShort += track.cutShort ? 1 : 0;
    if (track.cutShort && track.records < track.sectorCount) {
        // The record that the end cuts into is counted as cut short.
        tally->missing += track.sectorCount - track.records - (track.recordCutShort ? 1 : 0);
    }
}

static uint64_t SectorsCarried(const D88TrackSectors& track) {
    uint64_t carried = 0;
    for (size_t number = 1; number <= P31_SLOTS_PER_TRACK; ++number) {
        if (number <= track.sectorCount && track.recordOffsets[number] != 0) {
            ++carried;
        }
    }
    return carried;
}

void TallyD88Conversion(D88LeftBehind* leftBehind) {
    memset(leftBehind, 0, sizeof *leftBehind);
    const D88Reader& state = D88State();
    const uint32_t* offsets = state.header.trackOffsets;
    leftBehind->twoDD = D88MediaType() == MEDIA_2DD;
    size_t step = leftBehind->twoDD ? D88_HEADS : 1;
    leftBehind->fileLength = state.diskLength;
    leftBehind->inSet = state.diskCount > 1;
    leftBehind->lastInSet = state.disk + 1 == state.diskCount;
    leftBehind->diskSize = state.header.diskSize;
    leftBehind->mediaType = D88MediaType();
    leftBehind->mediaTypeIsD88s = IsD88MediaType(leftBehind->mediaType);
    D88TableShape table = D88TrackTable();
    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        leftBehind->namesATrack = leftBehind->namesATrack || IsD88Track(table, index);
    }

    bool used[D88_MAX_TRACKS] = {};
    for (size_t track = 0; track < P31_TRACKS; ++track) {
        size_t index = track * step;
        used[index] = true;
        if (IsD88Track(table, index) && offsets[index] >= state.diskLength) {
            leftBehind->missingTracks += 1;
        }
        const D88TrackSectors* walked = D88WalkedTrack(static_cast<int>(index));
        if (walked == nullptr) {
            continue;
        }
        leftBehind->usedRecords += walked->records;
        uint64_t carried = SectorsCarried(*walked);
        leftBehind->keptSectors += carried;
        leftBehind->keptTracks += carried > 0 ? 1 : 0;
        // A track that two P31 tracks share fills both, but its records are
        // in the file once.
        bool countedBefore = false;
        for (size_t earlier = 0; earlier < track && !countedBefore; ++earlier) {
            countedBefore = offsets[earlier * step] == offsets[index];
        }
        if (!countedBefore) {
            TallyD88Track(*walked, &leftBehind->sectors);
        }
    }

    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        uint64_t offset = offsets[index];
        if (used[index] || !IsD88Track(table, index) || offset + D88_SECTOR_HEADER_SIZE > state.diskLength) {
            continue;
        }
        bool carriedOrCounted = false;
        for (size_t other = 0; other < D88_MAX_TRACKS && !carriedOrCounted; ++other) {
            carriedOrCounted = other != index && offsets[other] == offset && (used[other] || other < index);
        }
        if (carriedOrCounted) {
            continue;
        }
        bool headOne = index % D88_HEADS != 0 && index < P31_TRACKS * D88_HEADS;
        if (leftBehind->twoDD && headOne) {
            leftBehind->headOneTracks += 1;
        } else {
            leftBehind->tracksPastCylinders += 1;
        }
    }
    // Last, as it may read records: on a good image the first track answers.
    leftBehind->leadsToARecord = LeadsToARecord(table);
}

// Bytes of one item of the notice's lists, with its terminator: room for a
// Japanese item, three bytes to a character.
constexpr size_t ITEM_CAPACITY = 192;
constexpr size_t LEFT_BEHIND_KINDS = 9;

// "3 sectors numbered outside 1 to 16 (768 bytes)": the templates take the
// count as %1$s and the bytes as %2$s.
static void AppendSectors(char* item, uint64_t count, const char* singular, const char* plural, uint64_t bytes) {
    char held[64] = "";
    AppendLocalizedCount(held, sizeof held, bytes, "%1$s byte", "%1$s bytes");
    AppendCountWith(item, ITEM_CAPACITY, count, singular, plural, held);
}

// Adds a sentence to a line of the notice, after a space where it follows
// another.
static void AppendSentence(char* line, const char* sentence) {
    char before[NOTICE_CAPACITY];
    memcpy(before, line, NOTICE_CAPACITY);
    line[0] = '\0';
    if (before[0] == '\0') {
        AppendText(line, NOTICE_CAPACITY, sentence);
    } else {
        AppendLocalized2(line, NOTICE_CAPACITY, "%1$s %2$s", before, sentence);
    }
}

void DescribeD88LeftBehind(const D88LeftBehind& leftBehind, char* notice) {
    const D88SectorTally& sectors = leftBehind.sectors;
    char items[LEFT_BEHIND_KINDS][ITEM_CAPACITY] = {};
    size_t count = 0;
    if (leftBehind.headOneTracks > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, leftBehind.headOneTracks, "%1$s head-1 track",
                             "%1$s head-1 tracks");
    }
    if (leftBehind.tracksPastCylinders > 0) {
        size_t cylinders = leftBehind.twoDD ? P31_TRACKS : P31_TRACKS / D88_HEADS;
        char lastCylinder[32] = "";
        AppendNumber(lastCylinder, sizeof lastCylinder, cylinders - 1);
        AppendCountWith(items[count++], ITEM_CAPACITY, leftBehind.tracksPastCylinders,
                        N_("%1$s track beyond cylinder %2$s"), N_("%1$s tracks beyond cylinder %2$s"), lastCylinder);
    }
    if (sectors.outsideSlots > 0) {
        AppendSectors(items[count++], sectors.outsideSlots, N_("%1$s sector numbered outside 1 to 16 (%2$s)"),
                      N_("%1$s sectors numbered outside 1 to 16 (%2$s)"), sectors.outsideBytes);
    }
    if (sectors.pastCount > 0) {
        AppendSectors(items[count++], sectors.pastCount, N_("%1$s sector beyond its track's sector count (%2$s)"),
                      N_("%1$s sectors beyond their track's sector count (%2$s)"), sectors.pastCountBytes);
    }
    if (sectors.repeated > 0) {
        AppendSectors(items[count++], sectors.repeated, N_("%1$s duplicate sector (%2$s)"),
                      N_("%1$s duplicate sectors (%2$s)"), sectors.repeatedBytes);
    }
    if (sectors.longSectors > 0) {
        AppendSectors(items[count++], sectors.longSectors, N_("%1$s sector longer than 256 bytes (%2$s)"),
                      N_("%1$s sectors longer than 256 bytes (%2$s)"), sectors.longBytes);
    }
    // What a P31 slot can't hold of a sector that it keeps.
    if (sectors.deletedMarks > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, sectors.deletedMarks,
                             "the deleted-data mark of %1$s sector", "the deleted-data marks of %1$s sectors");
    }
    if (sectors.readErrors > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, sectors.readErrors, "the read-error status of %1$s sector",
                             "the read-error statuses of %1$s sectors");
    }
    if (sectors.singleDensity > 0) {
        AppendLocalizedCount(items[count++], ITEM_CAPACITY, sectors.singleDensity, "the single density of %1$s sector",
                             "the single density of %1$s sectors");
    }

    notice[0] = '\0';
    if (count > 0) {
        const char* list[LEFT_BEHIND_KINDS];
        for (size_t k = 0; k < count; ++k) {
            list[k] = items[k];
        }
        char joined[NOTICE_CAPACITY] = "";
        AppendLocalizedList(joined, sizeof joined, list, count);
        AppendLocalized1(notice, NOTICE_CAPACITY, "Left behind: %1$s.", joined);
    }
    char sentence[NOTICE_CAPACITY];
    if (sectors.shortSectors > 0) {
        sentence[0] = '\0';
        AppendLocalizedCount(sentence, sizeof sentence, sectors.shortSectors,
                             "Padded with zeros: %1$s sector shorter than 256 bytes.",
                             "Padded with zeros: %1$s sectors shorter than 256 bytes.");
        AppendSentence(notice, sentence);
    }
    if (sectors.cutShort > 0) {
        sentence[0] = '\0';
        AppendLocalizedCount(sentence, sizeof sentence, sectors.cutShort, "Cut short by the end of the file: %1$s sector.",
                             "Cut short by the end of the file: %1$s sectors.");
        AppendSentence(notice, sentence);
    }
}

// Bytes of one reason of the line that says the file may not be a D88 image.
constexpr size_t REASON_CAPACITY = 256;

// Starts a new line of the notice where one stands before it.
static void BreakLine(char* text) {
    AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\n" : "");
}

// The lines that come before the one of what was left behind, one to a
// line: whether the file may not be a D88 image at all; or the kind of disk
// where a P31 image can't hold it, and whether only its size field is wrong;
// and what lies past the end of the file. Returns true when a line tells of
// damage, of a kind of disk that a P31 image can't hold, or that the file may
// not be a D88 image (a size field alone that disagrees is harmless). A file
// that may be no D88 image is not named a kind of disk by a byte of it. The
// last disk of several is measured from its own start.
static bool DescribeD88Warnings(const D88LeftBehind& leftBehind, char* text) {
    text[0] = '\0';
    // Nothing that reads as a track: counts of what the table says would be
    // counts of chance bytes.
    bool nothingToRead = !leftBehind.leadsToARecord || leftBehind.usedRecords == 0;
    bool sizeDiffers = leftBehind.diskSize != leftBehind.fileLength;
    bool missing = !nothingToRead && (leftBehind.missingTracks > 0 || leftBehind.sectors.missing > 0);
    // The size field and the file's length, as the lines give them.
    char size[64] = "";
    char length[32] = "";
    AppendLocalizedCount(size, sizeof size, leftBehind.diskSize, "%1$s byte", "%1$s bytes");
    AppendNumber(length, sizeof length, leftBehind.fileLength);

    if (!leftBehind.mediaTypeIsD88s || nothingToRead) {
        char reasons[4][REASON_CAPACITY] = {};
        size_t count = 0;
        if (!leftBehind.mediaTypeIsD88s) {
            char code[8] = "";
            AppendHexByte(code, sizeof code, leftBehind.mediaType);
            AppendLocalized1(reasons[count++], REASON_CAPACITY, "its media type, %1$s, is none of D88's", code);
        }
        if (sizeDiffers && !missing) {
            AppendLocalized2(reasons[count++], REASON_CAPACITY,
                             leftBehind.inSet ? "its header gives a size of %1$s where the file holds %2$s from the "
                                                "disk's start"
                                              : "its header gives a size of %1$s where the file has %2$s",
                             size, length);
        }
        if (!leftBehind.namesATrack) {
            AppendLocalized(reasons[count++], REASON_CAPACITY, "its track table names no track");
        } else if (!leftBehind.leadsToARecord) {
            AppendLocalized(reasons[count++], REASON_CAPACITY, "no track in its track table starts with a sector record");
        } else if (leftBehind.usedRecords == 0) {
            AppendLocalized(reasons[count++], REASON_CAPACITY, "the tracks that the conversion reads hold no sector");
        }
        // Reasons that hold commas and numbers of their own read apart best
        // between semicolons.
        char joined[NOTICE_CAPACITY] = "";
        for (size_t k = 0; k < count; ++k) {
            if (k == 0) {
                AppendText(joined, sizeof joined, reasons[k]);
                continue;
            }
            char before[NOTICE_CAPACITY];
            memcpy(before, joined, sizeof before);
            joined[0] = '\0';
            AppendLocalized2(joined, sizeof joined, "%1$s; %2$s", before, reasons[k]);
        }
        AppendLocalized1(text, NOTICE_CAPACITY,
                         leftBehind.keptSectors == 0
                             ? "This may not be a D88 image: %1$s. The P31 image holds only zero bytes."
                             : "This may not be a D88 image: %1$s. The P31 image may hold nothing of use.",
                         joined);
    } else {
        if (IsOtherKindOfDisk(leftBehind.mediaType)) {
            AppendLocalized1(text, NOTICE_CAPACITY,
                             "A %1$s image: a P31 image holds 2D and 2DD disks; read as 2D, so only cylinders 0 to 39 "
                             "and sectors 1 to 16 of 256 bytes reach the P31 image.",
                             D88MediaName(leftBehind.mediaType));
        }
        if (sizeDiffers && !missing) {
            BreakLine(text);
            AppendLocalized2(text, NOTICE_CAPACITY,
                             leftBehind.inSet ? "Size in the header: %1$s, but the file holds %2$s from the disk's "
                                                "start. Common, and harmless on its own: the conversion follows the "
                                                "track table."
                                              : "Size in the header: %1$s, but the file has %2$s. Common, and harmless "
                                                "on its own: the conversion follows the track table.",
                             size, length);
        }
    }

    if (missing) {
        char items[2][ITEM_CAPACITY] = {};
        const char* kinds[2] = {items[0], items[1]};
        size_t count = 0;
        if (leftBehind.missingTracks > 0) {
            AppendLocalizedCount(items[count++], ITEM_CAPACITY, leftBehind.missingTracks, "%1$s track", "%1$s tracks");
        }
        if (leftBehind.sectors.missing > 0) {
            AppendLocalizedCount(items[count++], ITEM_CAPACITY, leftBehind.sectors.missing, "%1$s sector",
                                 "%1$s sectors");
        }
        char what[NOTICE_CAPACITY] = "";
        AppendLocalizedList(what, sizeof what, kinds, count);
        char held[64] = "";
        AppendLocalizedCount(held, sizeof held, leftBehind.fileLength, "%1$s byte", "%1$s bytes");
        char header[32] = "";
        AppendNumber(header, sizeof header, leftBehind.diskSize);
        // A disk of several that another follows ends where that one starts;
        // the last ends with the file.
        const char* format = nullptr;
        if (leftBehind.inSet && !leftBehind.lastInSet) {
            format = sizeDiffers ? N_("Missing: %1$s past the end of the disk (%2$s; its header says %3$s).")
                                 : N_("Missing: %1$s past the end of the disk (%2$s, as its header says).");
        } else if (leftBehind.inSet) {
            format = sizeDiffers ? N_("Missing: %1$s past the end of the file (%2$s of this disk; its header says %3$s).")
                                 : N_("Missing: %1$s past the end of the file (%2$s of this disk, as its header says).");
        } else {
            format = sizeDiffers ? N_("Missing: %1$s past the end of the file (%2$s; its header says %3$s).")
                                 : N_("Missing: %1$s past the end of the file (%2$s, as its header says).");
        }
        BreakLine(text);
        AppendLocalized3(text, NOTICE_CAPACITY, format, what, held, header);
    }
    return !leftBehind.mediaTypeIsD88s || nothingToRead || missing || IsOtherKindOfDisk(leftBehind.mediaType);
}

bool DescribeD88Conversion(const D88LeftBehind& leftBehind, char* notice) {
    bool warns = DescribeD88Warnings(leftBehind, notice);
    char leftBehindLine[NOTICE_CAPACITY];
    DescribeD88LeftBehind(leftBehind, leftBehindLine);
    if (leftBehindLine[0] != '\0') {
        AppendText(notice, NOTICE_CAPACITY, notice[0] != '\0' ? "\n" : "");
        AppendText(notice, NOTICE_CAPACITY, leftBehindLine);
    }
    return warns || leftBehind.sectors.cutShort > 0 || leftBehind.sectors.readErrors > 0;
}

// Bytes of one line of the description, with its terminator: room for every
// sector number twice over.
constexpr size_t LINE_CAPACITY = 2048;

// Appends a clause to a track's line where the count is not 0: the
// template, "; %1$s with a deleted-data mark", takes the count.
static void AppendClause(char* line, uint64_t count, const char* format) {
    if (count > 0) {
        char number[32] = "";
        AppendNumber(number, sizeof number, count);
        AppendLocalized1(line, LINE_CAPACITY, format, number);
    }
}

static void ToMembers(const uint8_t* numbers, bool (&members)[D88_SECTOR_IDS]) {
    memset(members, 0, sizeof members);
    for (size_t first = 0; first < D88_SECTOR_IDS; first += 8) {
        if (numbers[first / 8] == 0) {
            continue;  // most numbers are in no track: eight at a time are passed over
        }
        for (size_t number = first; number < first + 8; ++number) {
            members[number] = HasSectorNumber(numbers, number);
        }
    }
}

// "16 sectors, numbered 1-16, 256 bytes each", then whatever is unusual.
static void DescribeTrack(const D88TrackSectors& track, char* line) {
    line[0] = '\0';
    if (track.records == 0) {
        AppendLocalized(line, LINE_CAPACITY,
                        track.cutShort ? "a record cut short by the end of the file" : "no record in the file");
        return;
    }
    bool members[D88_SECTOR_IDS];
    char records[32] = "";
    char numbers[LINE_CAPACITY] = "";
    char largest[64] = "";
    AppendNumber(records, sizeof records, track.records);
    ToMembers(track.numbersSeen, members);
    AppendRanges(numbers, sizeof numbers, members, D88_SECTOR_IDS, 1);
    AppendLocalizedCount(largest, sizeof largest, track.largestDataSize, "%1$s byte", "%1$s bytes");
    if (track.smallestDataSize == track.largestDataSize) {
        AppendLocalized3(line, LINE_CAPACITY,
                         track.records == 1 ? "%1$s sector, numbered %2$s, %3$s" : "%1$s sectors, numbered %2$s, %3$s each",
                         records, numbers, largest);
    } else {
        char smallest[32] = "";
        AppendNumber(smallest, sizeof smallest, track.smallestDataSize);
        const char* arguments[] = {records, numbers, smallest, largest};
        AppendLocalized(line, LINE_CAPACITY, "%1$s sectors, numbered %2$s, %3$s to %4$s", arguments, 4);
    }

    D88SectorTally tally = {};
    TallyD88Track(track, &tally);
    if (tally.pastCount > 0) {
        char past[32] = "";
        char count[32] = "";
        AppendNumber(past, sizeof past, tally.pastCount);
        AppendNumber(count, sizeof count, track.sectorCount);
        AppendLocalized2(line, LINE_CAPACITY, "; %1$s beyond the first record's count of %2$s", past, count);
    }
    AppendClause(line, tally.outsideSlots, N_("; %1$s numbered outside 1 to 16"));
    if (tally.repeated > 0) {
        char repeated[LINE_CAPACITY] = "";
        ToMembers(track.numbersRepeated, members);
        AppendRanges(repeated, sizeof repeated, members, D88_SECTOR_IDS, 1);
        AppendCountWith(line, LINE_CAPACITY, tally.repeated, N_("; %1$s duplicate of %2$s"),
                        N_("; %1$s duplicates of %2$s"), repeated);
    }
    // Numbers below the highest one that fills a slot that fill none.
    bool missing[P31_SLOTS_PER_TRACK + 1] = {};
    bool anyMissing = false;
    bool higherCarried = false;
    for (size_t number = P31_SLOTS_PER_TRACK; number >= 1; --number) {
        bool carried = number <= track.sectorCount && track.recordOffsets[number] != 0;
        missing[number] = higherCarried && !carried;
        anyMissing = anyMissing || missing[number];
        higherCarried = higherCarried || carried;
    }
    if (anyMissing) {
        char absent[LINE_CAPACITY] = "";
        AppendRanges(absent, sizeof absent, missing, P31_SLOTS_PER_TRACK + 1, 1);
        AppendLocalized1(line, LINE_CAPACITY, "; missing %1$s", absent);
    }
    AppendClause(line, tally.shortSectors, N_("; %1$s shorter than 256 bytes"));
    AppendClause(line, tally.longSectors, N_("; %1$s longer than 256 bytes"));
    AppendClause(line, tally.deletedMarks, N_("; %1$s with a deleted-data mark"));
    AppendClause(line, tally.readErrors, N_("; %1$s with a read-error status"));
    AppendClause(line, tally.singleDensity, N_("; %1$s in single density"));
    if (track.cutShort) {
        AppendLocalized(line, LINE_CAPACITY, "; cut short by the end of the file");
    }
}

// "Track 3 (cylinder 1, head 1)", "Tracks 0-79", "Even tracks 0-158": the
// members of a set of track indices, by their parity where they share it;
// without the capital where the words go inside a sentence.
static void AppendTracks(char* line, const bool* members, bool capital) {
    size_t count = 0;
    size_t first = 0;
    bool parities[D88_HEADS] = {};
    for (size_t index = D88_MAX_TRACKS; index-- > 0;) {
        if (members[index]) {
            ++count;
            first = index;
            parities[index % D88_HEADS] = true;
        }
    }
    if (count == 1) {
        char track[32] = "";
        char cylinder[32] = "";
        char head[32] = "";
        AppendNumber(track, sizeof track, first);
        AppendNumber(cylinder, sizeof cylinder, first / D88_HEADS);
        AppendNumber(head, sizeof head, first % D88_HEADS);
        AppendLocalized3(line, LINE_CAPACITY,
                         capital ? "Track %1$s (cylinder %2$s, head %3$s)" : "track %1$s (cylinder %2$s, head %3$s)",
                         track, cylinder, head);
        return;
    }
    const char* format = capital ? N_("Tracks %1$s") : N_("tracks %1$s");
    size_t stride = 1;
    if (parities[0] != parities[1]) {
        stride = D88_HEADS;
        if (parities[0]) {
            format = capital ? N_("Even tracks %1$s") : N_("even tracks %1$s");
        } else {
            format = capital ? N_("Odd tracks %1$s") : N_("odd tracks %1$s");
        }
    }
    char ranges[LINE_CAPACITY] = "";
    AppendRanges(ranges, sizeof ranges, members, D88_MAX_TRACKS, stride);
    AppendLocalized1(line, LINE_CAPACITY, format, ranges);
}

// A short fingerprint of a description, so that tracks that read alike are
// found without keeping every description.
static uint64_t Fingerprint(const char* text) {
    uint64_t hash = 14695981039346656037u;
    for (const char* cursor = text; *cursor != '\0'; ++cursor) {
        hash = (hash ^ static_cast<uint8_t>(*cursor)) * 1099511628211u;
    }
    return hash;
}

// One line for each way a track reads, naming every track that reads so, in
// the order of the first of them. Tracks that share a walk (one offset) read
// alike without being described again.
static void PrintTracks(FILE* description, const bool* listed) {
    const D88TrackSectors* walks[D88_MAX_TRACKS];
    uint64_t fingerprints[D88_MAX_TRACKS] = {};
    char text[LINE_CAPACITY];
    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        walks[index] = listed[index] ? D88WalkedTrack(static_cast<int>(index)) : nullptr;
        if (walks[index] == nullptr) {
            continue;
        }
        size_t same = 0;
        while (same < index && walks[same] != walks[index]) {
            ++same;
        }
        if (same < index) {
            fingerprints[index] = fingerprints[same];
        } else {
            DescribeTrack(*walks[index], text);
            fingerprints[index] = Fingerprint(text);
        }
    }
    bool printed[D88_MAX_TRACKS] = {};
    char other[LINE_CAPACITY];
    char line[2 * LINE_CAPACITY];
    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        if (walks[index] == nullptr || printed[index]) {
            continue;
        }
        DescribeTrack(*walks[index], text);
        bool members[D88_MAX_TRACKS] = {};
        for (size_t later = index; later < D88_MAX_TRACKS; ++later) {
            if (walks[later] == nullptr || printed[later] || fingerprints[later] != fingerprints[index]) {
                continue;
            }
            bool alike = walks[later] == walks[index];
            if (!alike) {
                DescribeTrack(*walks[later], other);
                alike = strcmp(other, text) == 0;
            }
            members[later] = alike;
            printed[later] = alike;
        }
        char tracks[LINE_CAPACITY] = "";
        AppendTracks(tracks, members, true);
        line[0] = '\0';
        AppendLocalized2(line, sizeof line, "%1$s: %2$s.", tracks, text);
        fprintf(description, "%s\n", line);
    }
}

// What --info prints of the disk being read.
static ConversionResult PrintDiskDescription(FILE* description) {
    // The tracks described: those of the table, and any other entry that the
    // conversion reads. Every one is walked before anything is printed, so
    // that a read that fails is told instead of a description.
    const D88Reader& state = D88State();
    D88TableShape table = D88TrackTable();
    bool listed[D88_MAX_TRACKS];
    size_t listedCount = 0;
    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        listed[index] = state.header.trackOffsets[index] != 0 &&
                        (IsD88Track(table, index) || ConversionUses(index, D88MediaType() == MEDIA_2DD));
        listedCount += listed[index] ? 1 : 0;
        if (listed[index]) {
            D88WalkedTrack(static_cast<int>(index));
        }
    }
    D88LeftBehind leftBehind;
    TallyD88Conversion(&leftBehind);
    if (D88ReadFailed()) {
        return CONVERSION_READ_FAILED;
    }

    uint8_t mediaType = D88MediaType();
    char length[64] = "";
    char code[8] = "";
    char kind[LINE_CAPACITY] = "";
    AppendLocalizedCount(length, sizeof length, state.diskLength, "%1$s byte", "%1$s bytes");
    AppendHexByte(code, sizeof code, mediaType);
    if (mediaType == MEDIA_2DD) {
        AppendLocalized(kind, LINE_CAPACITY, "2DD, so P31 track t is track 2t (cylinders 0 to 79, head 0)");
    } else if (mediaType == MEDIA_2D) {
        AppendLocalized(kind, LINE_CAPACITY, "2D, so P31 track t is track t (cylinders 0 to 39, both heads)");
    } else if (IsOtherKindOfDisk(mediaType)) {
        AppendLocalized1(kind, LINE_CAPACITY,
                         "a %1$s image: a P31 image holds 2D and 2DD disks; read as 2D, so P31 track t is track t "
                         "(cylinders 0 to 39, both heads)",
                         D88MediaName(mediaType));
    } else {
        AppendLocalized(kind, LINE_CAPACITY, "read as 2D, so P31 track t is track t (cylinders 0 to 39, both heads)");
    }
    char line[LINE_CAPACITY] = "";
    AppendLocalized3(line, LINE_CAPACITY, "D88 image of %1$s, media type %2$s: %3$s.", length, code, kind);
    fprintf(description, "%s\n", line);
    if (table.entries < D88_MAX_TRACKS) {
        char entries[32] = "";
        char headerEnd[32] = "";
        AppendNumber(entries, sizeof entries, table.entries);
        AppendNumber(headerEnd, sizeof headerEnd, table.headerEnd);
        line[0] = '\0';
        AppendLocalized2(line, LINE_CAPACITY,
                         table.entries == 1 ? "Track table: %1$s entry, up to the first track at byte %2$s."
                                            : "Track table: %1$s entries, up to the first track at byte %2$s.",
                         entries, headerEnd);
        fprintf(description, "%s\n", line);
    }

    line[0] = '\0';
    if (listedCount == 0) {
        AppendLocalized(line, LINE_CAPACITY, "Tracks present: none.");
    } else {
        char number[32] = "";
        char tracks[LINE_CAPACITY] = "";
        AppendNumber(number, sizeof number, listedCount);
        AppendTracks(tracks, listed, false);
        AppendLocalized2(line, LINE_CAPACITY, "Tracks present: %1$s (%2$s).", number, tracks);
    }
    fprintf(description, "%s\n", line);

    PrintTracks(description, listed);

    line[0] = '\0';
    if (leftBehind.keptSectors == 0) {
        AppendLocalized(line, LINE_CAPACITY, "Kept: no sector; the P31 image would be 655,360 zero bytes.");
    } else {
        char sectors[64] = "";
        char tracks[64] = "";
        AppendLocalizedCount(sectors, sizeof sectors, leftBehind.keptSectors, "%1$s sector", "%1$s sectors");
        AppendLocalizedCount(tracks, sizeof tracks, leftBehind.keptTracks, "%1$s P31 track", "%1$s P31 tracks");
        AppendLocalized2(line, LINE_CAPACITY, "Kept: %1$s in %2$s.", sectors, tracks);
    }
    fprintf(description, "%s\n", line);
    // The conversion's notice, line for line, and what it leaves behind.
    char notice[NOTICE_CAPACITY];
    DescribeD88Warnings(leftBehind, notice);
    if (notice[0] != '\0') {
        fprintf(description, "%s\n", notice);
    }
    DescribeD88LeftBehind(leftBehind, notice);
    fprintf(description, "%s\n", notice[0] != '\0' ? notice : Localized("Nothing is left behind."));
    return CONVERSION_DONE;
}

// The UTF-8 bytes of a character of the Basic Multilingual Plane, with a
// terminating zero.
static void EncodeUtf8(uint32_t character, char (&bytes)[4]) {
    if (character < 0x80) {
        bytes[0] = static_cast<char>(character);
        bytes[1] = '\0';
    } else if (character < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (character >> 6));
        bytes[1] = static_cast<char>(0x80 | (character & 0x3F));
        bytes[2] = '\0';
    } else {
        bytes[0] = static_cast<char>(0xE0 | (character >> 12));
        bytes[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (character & 0x3F));
        bytes[3] = '\0';
    }
}

void AppendD88DiskName(char* text, size_t capacity, const uint8_t* name) {
    size_t length = 0;
    while (length < D88_DISK_NAME_SIZE && name[length] != 0) {
        ++length;
    }
    if (length == 0) {
        AppendLocalized(text, capacity, "no name");
        return;
    }
    // Escaped, a character may take four bytes for each byte of the name.
    char printed[4 * D88_DISK_NAME_SIZE + 1] = "";
    // Each character is escaped on its own, so that bytes that stand for
    // none can't join their neighbours into something else.
    for (size_t at = 0; at < length;) {
        uint32_t character = 0;
        size_t taken = DecodeShiftJis(name + at, length - at, &character);
        char piece[4];
        if (taken == 0) {
            piece[0] = static_cast<char>(name[at]);
            piece[1] = '\0';
            taken = 1;
        } else {
            EncodeUtf8(character, piece);
        }
        AppendPrintable(printed, sizeof printed, piece);
        at += taken;
    }
    AppendLocalized1(text, capacity, "\"%1$s\"", printed);
}

// True when the header of the disk being read checks out as --info checks
// the first: a media type of D88's, a track table that names a track, and a
// track that starts with a sector record.
static bool HeaderChecksOut() {
    D88TableShape table = D88TrackTable();
    bool namesATrack = false;
    for (size_t index = 0; index < D88_MAX_TRACKS; ++index) {
        namesATrack = namesATrack || IsD88Track(table, index);
    }
    return IsD88MediaType(D88MediaType()) && namesATrack && LeadsToARecord(table);
}

void FindD88Disks() {
    const D88Reader& state = D88State();
    uint64_t starts[D88_MAX_DISKS] = {0};
    size_t count = 1;
    uint64_t start = 0;
    uint32_t size = state.header.diskSize;
    // A size field below a header's length (0 among them) can't be followed.
    while (count < D88_MAX_DISKS && size >= D88_HEADER_SIZE) {
        uint64_t next = start + size;
        if (next > state.fileLength || state.fileLength - next < D88_HEADER_SIZE ||
            !D88SelectDisk(next, state.fileLength - next) || !HeaderChecksOut()) {
            break;
        }
        starts[count++] = next;
        start = next;
        size = state.header.diskSize;
    }
    D88SetDisks(starts, count);
}

// "Disk 2 of 3: "NAME", write-protected, from byte 348,848."
static void PrintDiskLine(FILE* description, size_t index) {
    const D88Reader& state = D88State();
    const D88Disk& disk = state.disks[index];
    char number[32] = "";
    char count[32] = "";
    char name[LINE_CAPACITY] = "";
    char code[8] = "";
    char start[32] = "";
    AppendNumber(number, sizeof number, index + 1);
    AppendNumber(count, sizeof count, state.diskCount);
    AppendD88DiskName(name, sizeof name, disk.name);
    AppendHexByte(code, sizeof code, disk.writeProtect);
    AppendNumber(start, sizeof start, disk.start);
    // The first disk starts the file: where it starts goes without saying.
    bool first = index == 0;
    const char* format = nullptr;
    if (disk.writeProtect == D88_WRITE_PROTECT_OFF) {
        format = first ? N_("Disk %1$s of %2$s: %3$s, not write-protected.")
                       : N_("Disk %1$s of %2$s: %3$s, not write-protected, from byte %5$s.");
    } else if (disk.writeProtect == D88_WRITE_PROTECT_ON) {
        format = first ? N_("Disk %1$s of %2$s: %3$s, write-protected.")
                       : N_("Disk %1$s of %2$s: %3$s, write-protected, from byte %5$s.");
    } else {
        format = first ? N_("Disk %1$s of %2$s: %3$s, write-protect byte %4$s.")
                       : N_("Disk %1$s of %2$s: %3$s, write-protect byte %4$s, from byte %5$s.");
    }
    const char* arguments[] = {number, count, name, code, start};
    char line[LINE_CAPACITY] = "";
    AppendLocalized(line, LINE_CAPACITY, format, arguments, 5);
    fprintf(description, "%s\n", line);
}

ConversionResult PrintD88Description(FILE* description) {
    size_t count = D88State().diskCount;
    for (size_t index = 0; index < count; ++index) {
        if (!D88ReadDisk(index)) {
            return CONVERSION_READ_FAILED;
        }
        if (index > 0) {
            fputs("\n", description);
        }
        PrintDiskLine(description, index);
        ConversionResult result = PrintDiskDescription(description);
        if (result != CONVERSION_DONE) {
            return result;
        }
    }
    return CONVERSION_DONE;
}
