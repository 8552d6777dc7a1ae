// Helpers shared by the tests: byte files, seeded fixtures and a model of the
// single-sided D88 layout written straight from the format's formulas.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes that differ from seed to seed and position to position.
inline Bytes SeededBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

// A stream holding the bytes, positioned at the start.
inline FILE* StreamWith(const Bytes& bytes) {
    FILE* stream = std::tmpfile();
    if (stream != nullptr && !bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    }
    if (stream != nullptr) {
        std::rewind(stream);
    }
    return stream;
}

inline Bytes StreamContents(FILE* stream) {
    Bytes bytes;
    std::rewind(stream);
    int c;
    while ((c = std::fgetc(stream)) != EOF) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    return bytes;
}

// A fresh folder under the system's temporary folder, removed afterwards. Its
// name is made unique by the system, so that test processes running side by
// side never meet in one folder.
class ScratchFolder {
public:
    ScratchFolder() {
#if defined(_WIN32)
        std::random_device random;
        do {
            path_ = std::filesystem::temp_directory_path() / ("dropconv-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "dropconv-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
#endif
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The single-sided D88 image of a P31 image, built from the layout's
// formulas: record of sector R of cylinder c at 688 + c * 4352 + (R - 1) * 272,
// its data the P31 bytes at c * 16384 + (R - 1) * 512, zero past the input.
inline Bytes ExpectedSingleSidedD88(const Bytes& p31) {
    Bytes image(174768, 0);
    image[28] = 0xB0;
    image[29] = 0xAA;
    image[30] = 0x02;
    for (uint32_t c = 0; c < 40; ++c) {
        uint32_t trackOffset = 688 + c * 4352;
        size_t entry = 32 + 2 * c * 4;
        for (size_t k = 0; k < 4; ++k) {
            image[entry + k] = static_cast<uint8_t>(trackOffset >> (8 * k));
        }
        for (uint32_t r = 1; r <= 16; ++r) {
            size_t record = trackOffset + (r - 1) * 272;
            const uint8_t fields[16] = {static_cast<uint8_t>(c), 0, static_cast<uint8_t>(r), 1, 16, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 1};
            std::copy(std::begin(fields), std::end(fields), image.begin() + static_cast<long>(record));
            size_t source = c * 16384 + (r - 1) * 512;
            for (size_t k = 0; k < 256 && source + k < p31.size(); ++k) {
                image[record + 16 + k] = p31[source + k];
            }
        }
    }
    return image;
}

// What comes back of a P31 image taken to D88 and back: the data halves of
// the even tracks; the filler halves and the odd tracks are zero.
inline Bytes EvenTrackDataOnly(const Bytes& p31) {
    Bytes kept(655360, 0);
    for (size_t track = 0; track < 80; track += 2) {
        for (size_t slot = 0; slot < 16; ++slot) {
            size_t at = track * 8192 + slot * 512;
            std::copy(p31.begin() + static_cast<long>(at), p31.begin() + static_cast<long>(at + 256),
                      kept.begin() + static_cast<long>(at));
        }
    }
    return kept;
}

#endif
