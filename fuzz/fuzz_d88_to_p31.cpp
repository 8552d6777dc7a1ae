// Any file at all, through the real reader and file streams: a file that
// holds a header converts to exactly 655,360 bytes for each disk it holds,
// one that does not is refused, and nothing crashes, leaks or hangs. The
// disks found cover the file end to end. What the user is told agrees with
// what was done: the sectors that the notice's counts say were kept are
// those the conversion found, and --info, reading the file afresh, ends each
// disk's part in that disk's notice, line for line, after the same "Kept:"
// count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "d88_reader.h"
#include "d88_survey.h"
#include "d88_to_p31.h"
#include "language.h"
#include "memory_file.h"
#include "report_text.h"

// What --info printed last, and its length.
static char description[1 << 20];

static size_t Describe(const MemoryFile& input) {
    D88Reset();
    static FILE* stream = fmemopen(description, sizeof description, "w");
    if (stream == nullptr || D88Open(input.path.c_str()) != 1) {
        std::abort();
    }
    FindD88Disks();
    std::rewind(stream);
    if (PrintD88Description(stream) != CONVERSION_DONE || std::fflush(stream) != 0) {
        std::abort();
    }
    long length = std::ftell(stream);
    if (length < 0 || static_cast<size_t>(length) >= sizeof description) {
        std::abort();  // cut off: the description is longer than any it can be
    }
    D88Close();
    return static_cast<size_t>(length);
}

// What --info must end a disk's part in: its "Kept:" count, its notice and,
// where nothing is left behind, that line.
static std::string DiskEnding(uint64_t filled, uint64_t tracksFilled, const char* notice, const char* leftBehindLine) {
    char kept[NOTICE_CAPACITY] = "Kept: ";
    if (filled == 0) {
        AppendText(kept, sizeof kept, "no sector; the P31 image would be 655,360 zero bytes");
    } else {
        AppendLocalizedCount(kept, sizeof kept, filled, "%1$s sector", "%1$s sectors");
        AppendText(kept, sizeof kept, " in ");
        AppendLocalizedCount(kept, sizeof kept, tracksFilled, "%1$s P31 track", "%1$s P31 tracks");
    }
    std::string ending = std::string("\n") + kept + ".\n";
    if (notice[0] != '\0') {
        ending += std::string(notice) + "\n";
    }
    if (leftBehindLine[0] == '\0') {
        ending += "Nothing is left behind.\n";
    }
    return ending;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile input = MakeMemoryFile("fuzz.D88");
    FillMemoryFile(input, data, size);

    D88Reset();
    int opened = D88Open(input.path.c_str());
    if (opened != (size >= D88_HEADER_SIZE - 4 ? 1 : 0)) {
        std::abort();  // acceptance goes by the file's length alone
    }
    if (!opened) {
        D88Close();
        return 0;
    }
    // The file may hold several disks: each converts on its own, and the
    // disks cover the file from its start to its end, one after another.
    FindD88Disks();
    const D88Reader& state = D88State();
    std::vector<std::string> endings;
    for (size_t disk = 0; disk < state.diskCount; ++disk) {
        uint64_t end = disk + 1 < state.diskCount ? state.disks[disk + 1].start : size;
        if (state.disks[disk].start + state.disks[disk].length != end || (disk == 0) != (state.disks[disk].start == 0) ||
            (disk > 0 && state.disks[disk].length < D88_HEADER_SIZE)) {
            std::abort();
        }
        if (D88ReadDisk(disk) != 1) {
            std::abort();
        }
        FILE* output = RewoundOutput<P31_IMAGE_SIZE + 1>();
        if (ConvertD88ToP31(output) != CONVERSION_DONE || std::fflush(output) != 0 ||
            std::ftell(output) != static_cast<long>(P31_IMAGE_SIZE)) {
            std::abort();
        }
        D88LeftBehind leftBehind;
        TallyD88Conversion(&leftBehind);
        char notice[NOTICE_CAPACITY];
        DescribeD88Conversion(leftBehind, notice);
        char leftBehindLine[NOTICE_CAPACITY];
        DescribeD88LeftBehind(leftBehind, leftBehindLine);

        // The slots that the conversion filled, found as it finds them.
        size_t step = D88MediaType() == MEDIA_2DD ? D88_HEADS : 1;
        uint64_t filled = 0;
        uint64_t tracksFilled = 0;
        for (size_t track = 0; track < P31_TRACKS; ++track) {
            uint64_t inTrack = 0;
            for (int sector = 1; sector <= static_cast<int>(P31_SLOTS_PER_TRACK); ++sector) {
                inTrack += D88SeekSector(static_cast<int>(track * step), sector) ? 1 : 0;
            }
            filled += inTrack;
            tracksFilled += inTrack > 0 ? 1 : 0;
        }
        if (leftBehind.keptSectors != filled || leftBehind.keptTracks != tracksFilled) {
            std::abort();
        }
        endings.push_back(DiskEnding(filled, tracksFilled, notice, leftBehindLine));
    }
    size_t disks = state.diskCount;
    D88Close();

    // --info reads the file afresh, finds the same disks and ends each one's
    // part in what its conversion told.
    size_t length = Describe(input);
    std::string text(description, length);
    size_t at = 0;
    for (size_t disk = 0; disk < disks; ++disk) {
        std::string heading = "Disk " + std::to_string(disk + 1) + " of " + std::to_string(disks) + ": ";
        if (text.compare(at, heading.size(), heading) != 0) {
            std::abort();
        }
        std::string nextHeading = "\n\nDisk " + std::to_string(disk + 2) + " of ";
        size_t end = disk + 1 < disks ? text.find(nextHeading, at) : std::string::npos;
        if (disk + 1 < disks && end == std::string::npos) {
            std::abort();
        }
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        const std::string& ending = endings[disk];
        if (part.size() < ending.size() || part.compare(part.size() - ending.size(), ending.size(), ending) != 0) {
            std::abort();
        }
        at = end == std::string::npos ? text.size() : end + 2;
    }
    return 0;
}
