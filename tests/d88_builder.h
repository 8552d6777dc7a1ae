// Builds small D88 images for the tests, byte by byte.
#ifndef TESTS_D88_BUILDER_H
#define TESTS_D88_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

struct SectorSpec {
    uint8_t sectorId;
    uint16_t sectorCount;
    Bytes data;  // dataSize is its length unless dataSizeField says otherwise
    int dataSizeField = -1;
    uint8_t density = 0;
    uint8_t deletedMark = 0;
    uint8_t status = 0;
};

// Data of sector R of a track that differ from every other sector's.
inline Bytes SectorData(uint32_t track, uint32_t sectorId, size_t size = 256) {
    return SeededBytes(size, track * 1000 + sectorId + 1);
}

// Sectors with the numbers given, in that order, each with sectorCount count.
inline std::vector<SectorSpec> SectorsNumbered(uint32_t track, const std::vector<int>& ids, uint16_t count,
                                               size_t size = 256) {
    std::vector<SectorSpec> sectors;
    for (int id : ids) {
        sectors.push_back({static_cast<uint8_t>(id), count, SectorData(track, static_cast<uint32_t>(id), size)});
    }
    return sectors;
}

inline std::vector<int> Range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// 16 sectors numbered 1 to 16 in ascending order, sectorCount 16, 256 bytes.
inline std::vector<SectorSpec> RegularTrack(uint32_t track) {
    return SectorsNumbered(track, Range(1, 16), 16);
}

class D88Builder {
public:
    explicit D88Builder(uint8_t mediaType = 0x00) : image_(688, 0) { image_[27] = mediaType; }

    // Appends a track at the end of the image and enters it in the table.
    D88Builder& Track(size_t trackIndex, const std::vector<SectorSpec>& sectors) {
        SetOffset(trackIndex, static_cast<uint32_t>(image_.size()));
        for (const auto& sector : sectors) {
            uint16_t dataSize = sector.dataSizeField >= 0 ? static_cast<uint16_t>(sector.dataSizeField)
                                                          : static_cast<uint16_t>(sector.data.size());
            uint8_t record[16] = {static_cast<uint8_t>(trackIndex / 2),
                                  static_cast<uint8_t>(trackIndex % 2),
                                  sector.sectorId,
                                  1,
                                  static_cast<uint8_t>(sector.sectorCount),
                                  static_cast<uint8_t>(sector.sectorCount >> 8),
                                  sector.density, sector.deletedMark, sector.status,
                                  0, 0, 0, 0, 0,
                                  static_cast<uint8_t>(dataSize),
                                  static_cast<uint8_t>(dataSize >> 8)};
            image_.insert(image_.end(), std::begin(record), std::end(record));
            image_.insert(image_.end(), sector.data.begin(), sector.data.end());
        }
        return *this;
    }
    D88Builder& SetOffset(size_t trackIndex, uint32_t offset) {
        for (int k = 0; k < 4; ++k) {
            image_[32 + trackIndex * 4 + static_cast<size_t>(k)] = static_cast<uint8_t>(offset >> (8 * k));
        }
        return *this;
    }
    D88Builder& Append(const Bytes& bytes) {
        image_.insert(image_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The disk name: up to 17 bytes at the header's start.
    D88Builder& Name(const std::string& name) {
        std::fill(image_.begin(), image_.begin() + 17, 0);
        std::copy(name.begin(), name.begin() + static_cast<long>(std::min<size_t>(17, name.size())), image_.begin());
        return *this;
    }
    D88Builder& WriteProtect(uint8_t value) {
        image_[26] = value;
        return *this;
    }
    D88Builder& CutTo(size_t length) {
        image_.resize(length);
        return *this;
    }
    uint32_t Offset(size_t trackIndex) const { return GetU32(32 + trackIndex * 4); }
    size_t Size() const { return image_.size(); }
    const Bytes& Image() const {
        uint32_t size = static_cast<uint32_t>(image_.size());
        for (int k = 0; k < 4; ++k) {
            image_[28 + static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (8 * k));
        }
        return image_;
    }

private:
    uint32_t GetU32(size_t at) const {
        return static_cast<uint32_t>(image_[at] | (image_[at + 1] << 8) | (image_[at + 2] << 16)) |
               (static_cast<uint32_t>(image_[at + 3]) << 24);
    }
    mutable Bytes image_;
};

// Track indices 0 to tracks - 1, each holding sectors 1 to sectors in
// ascending order, with sectorCount sectors and size data bytes each.
inline D88Builder RegularImage(uint8_t mediaType = 0x00, size_t tracks = 80, int sectors = 16, size_t size = 256) {
    D88Builder builder(mediaType);
    for (size_t index = 0; index < tracks; ++index) {
        builder.Track(index, SectorsNumbered(static_cast<uint32_t>(index), Range(1, sectors),
                                             static_cast<uint16_t>(sectors), size));
    }
    return builder;
}

// A disk of regular tracks 0 to tracks - 1 whose data differ from those of
// any disk made with another seed.
inline D88Builder RegularDisk(uint32_t seed, uint8_t mediaType = 0x00, size_t tracks = 80) {
    D88Builder builder(mediaType);
    for (size_t index = 0; index < tracks; ++index) {
        builder.Track(index, SectorsNumbered(seed * 1000 + static_cast<uint32_t>(index), Range(1, 16), 16));
    }
    return builder;
}

// Several disks in one D88 file, back to back, as disk sets are kept: each
// disk's track offsets and size field count from its own start.
inline Bytes D88Set(const std::vector<Bytes>& disks) {
    Bytes file;
    for (const Bytes& disk : disks) {
        file.insert(file.end(), disk.begin(), disk.end());
    }
    return file;
}

// A P31 image described slot by slot: the 256 data bytes of each slot that
// holds a sector; every other byte zero.
class P31Expectation {
public:
    P31Expectation() : image_(655360, 0) {}
    P31Expectation& Slot(size_t track, size_t slot, const Bytes& data) {
        Bytes first(data.begin(), data.begin() + static_cast<long>(std::min<size_t>(256, data.size())));
        first.resize(256, 0);
        std::copy(first.begin(), first.end(), image_.begin() + static_cast<long>(track * 8192 + slot * 512));
        return *this;
    }
    // Slots 0 to 15 of the track hold sectors 1 to 16 of the given D88 track.
    P31Expectation& RegularTrack(size_t track, uint32_t d88Track) {
        for (uint32_t id = 1; id <= 16; ++id) {
            Slot(track, id - 1, SectorData(d88Track, id));
        }
        return *this;
    }
    const Bytes& Image() const { return image_; }

private:
    Bytes image_;
};

// What a regular 2D image gives: P31 track t holds sectors 1 to 16 of track
// index t, but for the track given, which is left empty.
inline P31Expectation RegularP31(size_t emptyTrack = SIZE_MAX) {
    P31Expectation expected;
    for (size_t track = 0; track < 80; ++track) {
        if (track != emptyTrack) {
            expected.RegularTrack(track, static_cast<uint32_t>(track));
        }
    }
    return expected;
}

#endif
