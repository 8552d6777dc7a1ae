// Writes generated image files for fuzzing and timing.
//   make_d88_fixtures seeds D88_FOLDER P31_FOLDER   small seed corpora
//   make_d88_fixtures worst FOLDER MEBIBYTES        the adversarial D88 files
//   make_d88_fixtures regular FOLDER                regular 2D and 2DD D88 images and a P31
//   make_d88_fixtures set FOLDER                    SET.D88: two disks in one file
//   make_d88_fixtures sparse FOLDER                 a sparse D88 of 2 GiB and more
#include <cstdlib>
#include <fstream>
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
    // Disk sets: two small disks, and three with the last cut short.
    Bytes small2d = RegularImage(0x00, 4, 16, 256).Image();
    Bytes small2dd = RegularImage(0x10, 4, 9, 512).Image();
    WriteFileBytes(d88Folder / "set-of-two", D88Set({small2d, small2dd}));
    Bytes three = D88Set({small2dd, small2d, small2d});
    three.resize(three.size() - 300);
    WriteFileBytes(d88Folder / "set-of-three-cut", three);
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

// A regular 2D image whose 80 tracks lie 27 MiB apart, the last of them
// beyond 2 GiB; only the header and the tracks take room on the disk.
void WriteSparseImage(const fs::path& path) {
    constexpr uint64_t TRACK_SPACING = uint64_t{27} << 20;
    D88Builder header;
    Bytes tracks = RegularImage().Image();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t index = 0; index < 80; ++index) {
        header.SetOffset(index, static_cast<uint32_t>(688 + index * TRACK_SPACING));
    }
    out.write(reinterpret_cast<const char*>(header.Image().data()), 688);
    for (size_t index = 0; index < 80; ++index) {
        // Track index i of the regular image starts at 688 + i * 4,352.
        out.seekp(static_cast<std::streamoff>(688 + index * TRACK_SPACING));
        out.write(reinterpret_cast<const char*>(tracks.data() + 688 + index * 4352), 4352);
    }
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
        WriteFileBytes(fs::path(argv[2]) / "REGULAR-2DD.D88", RegularImage(0x10, 160).Image());
        WriteFileBytes(fs::path(argv[2]) / "DISK.P31", SeededBytes(655360, 5));
    } else if (mode == "set" && argc == 3) {
        // Two disks in one file, named in Shift-JIS ("ゲーム A", "ディスク 2").
        fs::create_directories(argv[2]);
        WriteFileBytes(fs::path(argv[2]) / "SET.D88",
                       D88Set({RegularDisk(1).Name("\x83\x51\x81\x5B\x83\x80 A").Image(),
                               RegularDisk(2, 0x10, 160).Name("\x83\x66\x83\x42\x83\x58\x83\x4E 2").Image()}));
    } else if (mode == "sparse" && argc == 3) {
        fs::create_directories(argv[2]);
        WriteSparseImage(fs::path(argv[2]) / "SPARSE-2GIB.D88");
    } else {
        std::cerr << "usage: make_d88_fixtures seeds D88_FOLDER P31_FOLDER | worst FOLDER MEBIBYTES | regular FOLDER"
                     " | set FOLDER | sparse FOLDER\n";
        return 2;
    }
    return 0;
}
