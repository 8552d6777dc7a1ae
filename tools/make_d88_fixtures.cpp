// Writes generated image files for fuzzing and timing.
//   make_d88_fixtures seeds D88_FOLDER P31_FOLDER   small seed corpora
//   make_d88_fixtures worst FOLDER MEBIBYTES        the adversarial D88 files
//   make_d88_fixtures regular FOLDER                a regular 2D D88 and a P31
#include <cstdlib>
#include <iostream>

#include "adversarial_d88.h"
#include "d88_builder.h"

namespace fs = std::filesystem;

namespace {

void WriteSeeds(const fs::path& d88Folder, const fs::path& p31Folder) {
    fs::create_directories(d88Folder);
    fs::create_directories(p31Folder);
    // Small images keep the fuzzer fast: a few tracks of each kind.
    WriteFileBytes(d88Folder / "regular-2d", RegularImage(0x00, 4, 16, 256).Image());
    WriteFileBytes(d88Folder / "regular-2dd", RegularImage(0x10, 4, 9, 512).Image());
    WriteFileBytes(d88Folder / "sectors-128", RegularImage(0x00, 2, 16, 128).Image());
    D88Builder irregular;
    irregular.Track(0, SectorsNumbered(0, {1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16}, 16));
    irregular.Track(1, SectorsNumbered(1, {1, 2, 3, 4, 5, 7, 8}, 16));
    irregular.Track(2, SectorsNumbered(2, Range(0, 15), 16, 64));
    irregular.Track(3, SectorsNumbered(3, Range(1, 16), 8, 0));
    irregular.SetOffset(4, irregular.Offset(0));
    irregular.SetOffset(5, 0x80000000u);
    WriteFileBytes(d88Folder / "irregular", irregular.Image());
    Bytes regular = RegularImage(0x00, 2, 16, 256).Image();
    for (size_t cut : {size_t{686}, size_t{688 + 16 * 5 + 8}, size_t{688 + 272 * 3 + 100}}) {
        WriteFileBytes(d88Folder / ("cut-" + std::to_string(cut)), Bytes(regular.begin(), regular.begin() + static_cast<long>(cut)));
    }
    for (Adversary adversary : ADVERSARIES) {
        WriteFileBytes(d88Folder / AdversaryName(adversary), AdversarialD88(adversary, 16384));
    }
    WriteFileBytes(p31Folder / "whole", SeededBytes(655360, 1));
    WriteFileBytes(p31Folder / "short", SeededBytes(1000, 2));
    WriteFileBytes(p31Folder / "empty", {});
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seeds" && argc == 4) {
        WriteSeeds(argv[2], argv[3]);
    } else if (mode == "worst" && argc == 4) {
        fs::create_directories(argv[2]);
        size_t size = static_cast<size_t>(std::atol(argv[3])) << 20;
        for (Adversary adversary : ADVERSARIES) {
            WriteFileBytes(fs::path(argv[2]) / (AdversaryName(adversary) + ".D88"), AdversarialD88(adversary, size));
        }
    } else if (mode == "regular" && argc == 3) {
        fs::create_directories(argv[2]);
        WriteFileBytes(fs::path(argv[2]) / "REGULAR-2D.D88", RegularImage().Image());
        WriteFileBytes(fs::path(argv[2]) / "DISK.P31", SeededBytes(655360, 5));
    } else {
        std::cerr << "usage: make_d88_fixtures seeds D88_FOLDER P31_FOLDER | worst FOLDER MEBIBYTES | regular FOLDER\n";
        return 2;
    }
    return 0;
}
