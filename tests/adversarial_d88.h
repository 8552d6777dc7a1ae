// D88 files made to be as hard to read as possible, of any size: for the
// worst-case tests, the benchmark and the fuzzing seeds.
#ifndef TESTS_ADVERSARIAL_D88_H
#define TESTS_ADVERSARIAL_D88_H

#include <cstdint>
#include <string>

#include "d88_builder.h"
#include "image_layouts.h"

enum class Adversary {
    EveryTrackAtOneOffset,    // one endless track of empty records that all indices name
    EmptyRecordsEverywhere,   // 164 tracks of records with dataSize 0 and sectorCount 65535
    SectorsNeverFound,        // records whose numbers are never sought, 64 KiB of data each
    AlternatingOffsets,       // indices name a small and a huge track by turns
    OffsetsBeyondTheEnd,      // offsets past the end and at 2^31 and more, then padding
};

constexpr Adversary ADVERSARIES[] = {Adversary::EveryTrackAtOneOffset, Adversary::EmptyRecordsEverywhere,
                                     Adversary::SectorsNeverFound, Adversary::AlternatingOffsets,
                                     Adversary::OffsetsBeyondTheEnd};

inline std::string AdversaryName(Adversary adversary) {
    switch (adversary) {
        case Adversary::EveryTrackAtOneOffset: return "every-track-at-one-offset";
        case Adversary::EmptyRecordsEverywhere: return "empty-records-everywhere";
        case Adversary::SectorsNeverFound: return "sectors-never-found";
        case Adversary::AlternatingOffsets: return "alternating-offsets";
        case Adversary::OffsetsBeyondTheEnd: return "offsets-beyond-the-end";
    }
    return "unknown";
}

// Appends records of the given number, count and data size up to the end.
inline void FillWithRecords(Bytes& image, size_t end, uint8_t sectorId, uint16_t dataSize) {
    while (image.size() + 16 <= end) {
        uint8_t record[16] = {0, 0, sectorId, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
                              static_cast<uint8_t>(dataSize), static_cast<uint8_t>(dataSize >> 8)};
        image.insert(image.end(), std::begin(record), std::end(record));
        size_t data = std::min<size_t>(dataSize, end - image.size());
        image.insert(image.end(), data, 0xE5);
    }
    image.resize(end, 0xE5);
}

inline Bytes AdversarialD88(Adversary adversary, size_t size) {
    D88Builder builder(adversary == Adversary::AlternatingOffsets ? 0x10 : 0x00);
    Bytes image = builder.Image();
    auto setOffset = [&image](size_t index, uint64_t offset) {
        for (int k = 0; k < 4; ++k) {
            image[32 + index * 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(offset >> (8 * k));
        }
    };
    switch (adversary) {
        case Adversary::EveryTrackAtOneOffset:
            for (size_t index = 0; index < 164; ++index) {
                setOffset(index, 688);
            }
            FillWithRecords(image, size, 0xC8, 0);
            break;
        case Adversary::EmptyRecordsEverywhere:
        case Adversary::SectorsNeverFound: {
            bool empty = adversary == Adversary::EmptyRecordsEverywhere;
            size_t share = (size - 688) / 164;
            for (size_t index = 0; index < 164; ++index) {
                setOffset(index, image.size());
                FillWithRecords(image, 688 + (index + 1) * share, empty ? 0xC8 : 0, empty ? 0 : 0xFFFF);
            }
            image.resize(size, 0xE5);
            break;
        }
        case Adversary::AlternatingOffsets: {
            // A short regular track, then one track of empty records to the end.
            D88Builder small;
            small.Track(0, RegularTrack(0));
            image.insert(image.end(), small.Image().begin() + 688, small.Image().end());
            size_t huge = image.size();
            FillWithRecords(image, size, 0xC8, 0);
            for (size_t index = 0; index < 164; ++index) {
                setOffset(index, index % 4 < 2 ? 688 : huge);
            }
            break;
        }
        case Adversary::OffsetsBeyondTheEnd:
            for (size_t index = 0; index < 164; ++index) {
                const uint64_t offsets[] = {size, size + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu};
                setOffset(index, offsets[index % 6]);
            }
            image.resize(size, 0xFF);
            break;
    }
    PutU32LE(image.data() + 28, static_cast<uint32_t>(image.size()));
    return image;
}

#endif
