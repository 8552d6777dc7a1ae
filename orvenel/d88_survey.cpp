#include "d88_survey.h"

#include <cstring>

#include "image_layouts.h"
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

// "a 2HD image: a P31 image holds 2D and 2DD disks; read as 2D, so " and
// what the reading as 2D means, as the caller ends it.
static void AppendOtherKind(char* text, size_t capacity, uint8_t mediaType, bool capital) {
    AppendText(text, capacity, capital ? "A " : "a ");
    AppendText(text, capacity, D88MediaName(mediaType));
    AppendText(text, capacity, " image: a P31 image holds 2D and 2DD disks; read as 2D, so ");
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

// Bytes of one item of the notice's lists, with its terminator.
constexpr size_t ITEM_CAPACITY = 96;
constexpr size_t LEFT_BEHIND_KINDS = 9;

// "3 sectors numbered outside 1 to 16 (768 bytes)".
static void AppendSectors(char* item, uint64_t count, const char* singular, const char* plural, uint64_t bytes) {
    AppendCount(item, ITEM_CAPACITY, count, singular, plural);
    AppendText(item, ITEM_CAPACITY, " (");
    AppendCount(item, ITEM_CAPACITY, bytes, "byte", "bytes");
    AppendText(item, ITEM_CAPACITY, ")");
}

// "the deleted-data marks of 3 sectors": what a P31 slot can't hold of a
// sector that it keeps.
static void AppendMarks(char* item, uint64_t count, const char* singular, const char* plural) {
    AppendText(item, ITEM_CAPACITY, count == 1 ? singular : plural);
    AppendCount(item, ITEM_CAPACITY, count, "sector", "sectors");
}

void DescribeD88LeftBehind(const D88LeftBehind& leftBehind, char* notice) {
    const D88SectorTally& sectors = leftBehind.sectors;
    char items[LEFT_BEHIND_KINDS][ITEM_CAPACITY] = {};
    size_t count = 0;
    if (leftBehind.headOneTracks > 0) {
        AppendCount(items[count++], ITEM_CAPACITY, leftBehind.headOneTracks, "head-1 track", "head-1 tracks");
    }
    if (leftBehind.tracksPastCylinders > 0) {
        size_t cylinders = leftBehind.twoDD ? P31_TRACKS : P31_TRACKS / D88_HEADS;
        AppendCount(items[count], ITEM_CAPACITY, leftBehind.tracksPastCylinders, "track beyond cylinder ",
                    "tracks beyond cylinder ");
        AppendNumber(items[count++], ITEM_CAPACITY, cylinders - 1);
    }
    if (sectors.outsideSlots > 0) {
        AppendSectors(items[count++], sectors.outsideSlots, "sector numbered outside 1 to 16",
                      "sectors numbered outside 1 to 16", sectors.outsideBytes);
    }
    if (sectors.pastCount > 0) {
        AppendSectors(items[count++], sectors.pastCount, "sector beyond its track's sector count",
                      "sectors beyond their track's sector count", sectors.pastCountBytes);
    }
    if (sectors.repeated > 0) {
        AppendSectors(items[count++], sectors.repeated, "duplicate sector", "duplicate sectors",
                      sectors.repeatedBytes);
    }
    if (sectors.longSectors > 0) {
        AppendSectors(items[count++], sectors.longSectors, "sector longer than 256 bytes",
                      "sectors longer than 256 bytes", sectors.longBytes);
    }
    if (sectors.deletedMarks > 0) {
        AppendMarks(items[count++], sectors.deletedMarks, "the deleted-data mark of ", "the deleted-data marks of ");
    }
    if (sectors.readErrors > 0) {
        AppendMarks(items[count++], sectors.readErrors, "the read-error status of ", "the read-error statuses of ");
    }
    if (sectors.singleDensity > 0) {
        AppendMarks(items[count++], sectors.singleDensity, "the single density of ", "the single density of ");
    }

    notice[0] = '\0';
    if (count > 0) {
        const char* list[LEFT_BEHIND_KINDS];
        for (size_t k = 0; k < count; ++k) {
            list[k] = items[k];
        }
        AppendText(notice, NOTICE_CAPACITY, "Left behind: ");
        AppendList(notice, NOTICE_CAPACITY, list, count);
        AppendText(notice, NOTICE_CAPACITY, ".");
    }
    if (sectors.shortSectors > 0) {
        AppendText(notice, NOTICE_CAPACITY, notice[0] != '\0' ? " Padded with zeros: " : "Padded with zeros: ");
        AppendCount(notice, NOTICE_CAPACITY, sectors.shortSectors, "sector shorter than 256 bytes",
                    "sectors shorter than 256 bytes");
        AppendText(notice, NOTICE_CAPACITY, ".");
    }
    if (sectors.cutShort > 0) {
        AppendText(notice, NOTICE_CAPACITY,
                   notice[0] != '\0' ? " Cut short by the end of the file: " : "Cut short by the end of the file: ");
        AppendCount(notice, NOTICE_CAPACITY, sectors.cutShort, "sector", "sectors");
        AppendText(notice, NOTICE_CAPACITY, ".");
    }
}

// Bytes of one reason of the line that says the file may not be a D88 image.
constexpr size_t REASON_CAPACITY = 128;

// "348,848 bytes, but the file has 348,000" and the like: the size field and
// the file's length, as one phrase of a sentence. The last disk of several
// is measured from its own start: "but the file holds 348,000 from the
// disk's start".
static void AppendSizes(char* text, size_t capacity, const D88LeftBehind& leftBehind, const char* between) {
    AppendCount(text, capacity, leftBehind.diskSize, "byte", "bytes");
    AppendText(text, capacity, between);
    AppendText(text, capacity, leftBehind.inSet ? "holds " : "has ");
    AppendNumber(text, capacity, leftBehind.fileLength);
    AppendText(text, capacity, leftBehind.inSet ? " from the disk's start" : "");
}

// The lines that come before the one of what was left behind, one to a
// line: whether the file may not be a D88 image at all; or the kind of disk
// where a P31 image can't hold it, and whether only its size field is wrong;
// and what lies past the end of the file. Returns true when a line tells of
// damage, of a kind of disk that a P31 image can't hold, or that the file may
// not be a D88 image (a size field alone that disagrees is harmless). A file
// that may be no D88 image is not named a kind of disk by a byte of it.
static bool DescribeD88Warnings(const D88LeftBehind& leftBehind, char* text) {
    text[0] = '\0';
    // Nothing that reads as a track: counts of what the table says would be
    // counts of chance bytes.
    bool nothingToRead = !leftBehind.leadsToARecord || leftBehind.usedRecords == 0;
    bool sizeDiffers = leftBehind.diskSize != leftBehind.fileLength;
    bool missing = !nothingToRead && (leftBehind.missingTracks > 0 || leftBehind.sectors.missing > 0);

    if (!leftBehind.mediaTypeIsD88s || nothingToRead) {
        char reasons[4][REASON_CAPACITY] = {};
        size_t count = 0;
        if (!leftBehind.mediaTypeIsD88s) {
            static const char HEX[] = "0123456789ABCDEF";
            char code[] = "0x00";
            code[2] = HEX[leftBehind.mediaType / 16];
            code[3] = HEX[leftBehind.mediaType % 16];
            AppendText(reasons[count], REASON_CAPACITY, "its media type, ");
            AppendText(reasons[count], REASON_CAPACITY, code);
            AppendText(reasons[count++], REASON_CAPACITY, ", is none of D88's");
        }
        if (sizeDiffers && !missing) {
            AppendText(reasons[count], REASON_CAPACITY, "its header gives a size of ");
            AppendSizes(reasons[count++], REASON_CAPACITY, leftBehind, " where the file ");
        }
        if (!leftBehind.namesATrack) {
            AppendText(reasons[count++], REASON_CAPACITY, "its track table names no track");
        } else if (!leftBehind.leadsToARecord) {
            AppendText(reasons[count++], REASON_CAPACITY, "no track in its track table starts with a sector record");
        } else if (leftBehind.usedRecords == 0) {
            AppendText(reasons[count++], REASON_CAPACITY, "the tracks that the conversion reads hold no sector");
        }
        // Reasons that hold commas and numbers of their own read apart best
        // between semicolons.
        AppendText(text, NOTICE_CAPACITY, "This may not be a D88 image: ");
        for (size_t k = 0; k < count; ++k) {
            AppendText(text, NOTICE_CAPACITY, k > 0 ? "; " : "");
            AppendText(text, NOTICE_CAPACITY, reasons[k]);
        }
        AppendText(text, NOTICE_CAPACITY,
                   leftBehind.keptSectors == 0 ? ". The P31 image holds only zero bytes."
                                               : ". The P31 image may hold nothing of use.");
    } else {
        if (IsOtherKindOfDisk(leftBehind.mediaType)) {
            AppendOtherKind(text, NOTICE_CAPACITY, leftBehind.mediaType, true);
            AppendText(text, NOTICE_CAPACITY,
                       "only cylinders 0 to 39 and sectors 1 to 16 of 256 bytes reach the P31 image.");
        }
        if (sizeDiffers && !missing) {
            AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\nSize in the header: " : "Size in the header: ");
            AppendSizes(text, NOTICE_CAPACITY, leftBehind, ", but the file ");
            AppendText(text, NOTICE_CAPACITY,
                       ". Common, and harmless on its own: the conversion follows the track table.");
        }
    }

    if (missing) {
        char items[2][ITEM_CAPACITY] = {};
        const char* kinds[2] = {items[0], items[1]};
        size_t count = 0;
        if (leftBehind.missingTracks > 0) {
            AppendCount(items[count++], ITEM_CAPACITY, leftBehind.missingTracks, "track", "tracks");
        }
        if (leftBehind.sectors.missing > 0) {
            AppendCount(items[count++], ITEM_CAPACITY, leftBehind.sectors.missing, "sector", "sectors");
        }
        AppendText(text, NOTICE_CAPACITY, text[0] != '\0' ? "\nMissing: " : "Missing: ");
        AppendList(text, NOTICE_CAPACITY, kinds, count);
        // A disk of several that another follows ends where that one starts.
        bool endsAtNextDisk = leftBehind.inSet && !leftBehind.lastInSet;
        AppendText(text, NOTICE_CAPACITY, endsAtNextDisk ? " past the end of the disk (" : " past the end of the file (");
        AppendCount(text, NOTICE_CAPACITY, leftBehind.fileLength, "byte", "bytes");
        AppendText(text, NOTICE_CAPACITY, leftBehind.inSet && !endsAtNextDisk ? " of this disk" : "");
        if (sizeDiffers) {
            AppendText(text, NOTICE_CAPACITY, "; its header says ");
            AppendNumber(text, NOTICE_CAPACITY, leftBehind.diskSize);
        } else {
            AppendText(text, NOTICE_CAPACITY, ", as its header says");
        }
        AppendText(text, NOTICE_CAPACITY, ").");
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

// Appends "; COUNT DESCRIPTION" to a track's line where the count is not 0.
static void AppendClause(char* line, uint64_t count, const char* description) {
    if (count > 0) {
        AppendText(line, LINE_CAPACITY, "; ");
        AppendNumber(line, LINE_CAPACITY, count);
        AppendText(line, LINE_CAPACITY, description);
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
        AppendText(line, LINE_CAPACITY,
                   track.cutShort ? "a record cut short by the end of the file" : "no record in the file");
        return;
    }
    bool members[D88_SECTOR_IDS];
    AppendCount(line, LINE_CAPACITY, track.records, "sector", "sectors");
    AppendText(line, LINE_CAPACITY, ", numbered ");
    ToMembers(track.numbersSeen, members);
    AppendRanges(line, LINE_CAPACITY, members, D88_SECTOR_IDS, 1);
    AppendText(line, LINE_CAPACITY, ", ");
    if (track.smallestDataSize == track.largestDataSize) {
        AppendCount(line, LINE_CAPACITY, track.smallestDataSize, "byte", "bytes");
        AppendText(line, LINE_CAPACITY, track.records == 1 ? "" : " each");
    } else {
        AppendNumber(line, LINE_CAPACITY, track.smallestDataSize);
        AppendText(line, LINE_CAPACITY, " to ");
        AppendCount(line, LINE_CAPACITY, track.largestDataSize, "byte", "bytes");
    }

    D88SectorTally tally = {};
    TallyD88Track(track, &tally);
    if (tally.pastCount > 0) {
        AppendText(line, LINE_CAPACITY, "; ");
        AppendNumber(line, LINE_CAPACITY, tally.pastCount);
        AppendText(line, LINE_CAPACITY, " beyond the first record's count of ");
        AppendNumber(line, LINE_CAPACITY, track.sectorCount);
    }
    AppendClause(line, tally.outsideSlots, " numbered outside 1 to 16");
    if (tally.repeated > 0) {
        AppendText(line, LINE_CAPACITY, "; ");
        AppendCount(line, LINE_CAPACITY, tally.repeated, "duplicate", "duplicates");
        AppendText(line, LINE_CAPACITY, " of ");
        ToMembers(track.numbersRepeated, members);
        AppendRanges(line, LINE_CAPACITY, members, D88_SECTOR_IDS, 1);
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
        AppendText(line, LINE_CAPACITY, "; missing ");
        AppendRanges(line, LINE_CAPACITY, missing, P31_SLOTS_PER_TRACK + 1, 1);
    }
    AppendClause(line, tally.shortSectors, " shorter than 256 bytes");
    AppendClause(line, tally.longSectors, " longer than 256 bytes");
    AppendClause(line, tally.deletedMarks, " with a deleted-data mark");
    AppendClause(line, tally.readErrors, " with a read-error status");
    AppendClause(line, tally.singleDensity, " in single density");
    if (track.cutShort) {
        AppendText(line, LINE_CAPACITY, "; cut short by the end of the file");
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
        AppendText(line, LINE_CAPACITY, capital ? "Track " : "track ");
        AppendNumber(line, LINE_CAPACITY, first);
        AppendText(line, LINE_CAPACITY, " (cylinder ");
        AppendNumber(line, LINE_CAPACITY, first / D88_HEADS);
        AppendText(line, LINE_CAPACITY, ", head ");
        AppendNumber(line, LINE_CAPACITY, first % D88_HEADS);
        AppendText(line, LINE_CAPACITY, ")");
    } else if (parities[0] != parities[1]) {
        AppendText(line, LINE_CAPACITY, parities[0] ? (capital ? "Even tracks " : "even tracks ")
                                                    : (capital ? "Odd tracks " : "odd tracks "));
        AppendRanges(line, LINE_CAPACITY, members, D88_MAX_TRACKS, D88_HEADS);
    } else {
        AppendText(line, LINE_CAPACITY, capital ? "Tracks " : "tracks ");
        AppendRanges(line, LINE_CAPACITY, members, D88_MAX_TRACKS, 1);
    }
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
    char line[LINE_CAPACITY];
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
        line[0] = '\0';
        AppendTracks(line, members, true);
        fprintf(description, "%s: %s.\n", line, text);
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
    char line[LINE_CAPACITY] = "D88 image of ";
    AppendCount(line, LINE_CAPACITY, state.diskLength, "byte", "bytes");
    char kind[LINE_CAPACITY] = "";
    if (mediaType == MEDIA_2DD) {
        AppendText(kind, LINE_CAPACITY, "2DD, so P31 track t is track 2t (cylinders 0 to 79, head 0)");
    } else {
        if (mediaType == MEDIA_2D) {
            AppendText(kind, LINE_CAPACITY, "2D, so ");
        } else if (IsOtherKindOfDisk(mediaType)) {
            AppendOtherKind(kind, LINE_CAPACITY, mediaType, false);
        } else {
            AppendText(kind, LINE_CAPACITY, "read as 2D, so ");
        }
        AppendText(kind, LINE_CAPACITY, "P31 track t is track t (cylinders 0 to 39, both heads)");
    }
    fprintf(description, "%s, media type 0x%02X: %s.\n", line, mediaType, kind);
    if (table.entries < D88_MAX_TRACKS) {
        line[0] = '\0';
        AppendCount(line, LINE_CAPACITY, table.entries, "entry", "entries");
        AppendText(line, LINE_CAPACITY, ", up to the first track at byte ");
        AppendNumber(line, LINE_CAPACITY, table.headerEnd);
        fprintf(description, "Track table: %s.\n", line);
    }

    line[0] = '\0';
    if (listedCount == 0) {
        AppendText(line, LINE_CAPACITY, "none");
    } else {
        AppendNumber(line, LINE_CAPACITY, listedCount);
        AppendText(line, LINE_CAPACITY, " (");
        AppendTracks(line, listed, false);
        AppendText(line, LINE_CAPACITY, ")");
    }
    fprintf(description, "Tracks present: %s.\n", line);

    PrintTracks(description, listed);

    line[0] = '\0';
    if (leftBehind.keptSectors == 0) {
        AppendText(line, LINE_CAPACITY, "no sector; the P31 image would be 655,360 zero bytes");
    } else {
        AppendCount(line, LINE_CAPACITY, leftBehind.keptSectors, "sector", "sectors");
        AppendText(line, LINE_CAPACITY, " in ");
        AppendCount(line, LINE_CAPACITY, leftBehind.keptTracks, "P31 track", "P31 tracks");
    }
    fprintf(description, "Kept: %s.\n", line);
    // The conversion's notice, line for line, and what it leaves behind.
    char notice[NOTICE_CAPACITY];
    DescribeD88Warnings(leftBehind, notice);
    if (notice[0] != '\0') {
        fprintf(description, "%s\n", notice);
    }
    DescribeD88LeftBehind(leftBehind, notice);
    fprintf(description, "%s\n", notice[0] != '\0' ? notice : "Nothing is left behind.");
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
        AppendText(text, capacity, "no name");
        return;
    }
    AppendText(text, capacity, "\"");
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
        AppendPrintable(text, capacity, piece);
        at += taken;
    }
    AppendText(text, capacity, "\"");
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
    char line[LINE_CAPACITY] = "Disk ";
    AppendNumber(line, LINE_CAPACITY, index + 1);
    AppendText(line, LINE_CAPACITY, " of ");
    AppendNumber(line, LINE_CAPACITY, state.diskCount);
    AppendText(line, LINE_CAPACITY, ": ");
    AppendD88DiskName(line, LINE_CAPACITY, disk.name);
    if (disk.writeProtect == D88_WRITE_PROTECT_OFF) {
        AppendText(line, LINE_CAPACITY, ", not write-protected");
    } else if (disk.writeProtect == D88_WRITE_PROTECT_ON) {
        AppendText(line, LINE_CAPACITY, ", write-protected");
    } else {
        static const char HEX[] = "0123456789ABCDEF";
        char code[] = ", write-protect byte 0x00";
        code[sizeof code - 3] = HEX[disk.writeProtect / 16];
        code[sizeof code - 2] = HEX[disk.writeProtect % 16];
        AppendText(line, LINE_CAPACITY, code);
    }
    if (index > 0) {
        AppendText(line, LINE_CAPACITY, ", from byte ");
        AppendNumber(line, LINE_CAPACITY, disk.start);
    }
    fprintf(description, "%s.\n", line);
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
