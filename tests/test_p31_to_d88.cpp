/*
 * Tests that converting a P31 image to D88 lays out the D88 header, track table, sector headers
 * and sector data exactly, and that read and write failures are reported. Each test passes bytes
 * through Convert, which runs ConvertP31ToD88 on an input and output stream and returns the result
 * together with the written bytes. The expected layout is as follows. The P31 image is 80 tracks
 * of 8192 bytes, and each track is 16 slots of 512 bytes. Only the even tracks, and only the first
 * 256 bytes of each slot, reach the D88, as 40 cylinders of 16 sectors of 256 bytes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "image_layouts.h"
#include "p31_to_d88.h"
#include "test_support.h"

namespace {

// Pairs the status with the output bytes so a test can check either one.
struct Conversion {
    ConversionResult result;
    Bytes output;
};

Conversion Convert(const Bytes& p31) {
    FILE* input = StreamWith(p31);
    FILE* output = std::tmpfile();
    // These are EXPECT rather than ASSERT because gtest's fatal assertions work only in void
    // functions; a null stream still fails the test.
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    P31Survey survey;
    ConversionResult result = ConvertP31ToD88(input, output, &survey);
    Bytes written = StreamContents(output);
    std::fclose(input);
    std::fclose(output);
    return {result, written};
}

// Copies length bytes starting at offset; offset + length must stay within bytes, since nothing
// checks it.
Bytes At(const Bytes& bytes, size_t offset, size_t length) {
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

// 655360 = 80 P31 tracks of 8192 bytes.
const Bytes FULL_IMAGE = SeededBytes(655360, 1);

TEST(ConvertP31ToD88, FixedBytesOfTheLayout) {
    Conversion conversion = Convert(FULL_IMAGE);
    ASSERT_EQ(conversion.result, CONVERSION_DONE);
    const Bytes& d88 = conversion.output;
    // 174768 = a 688-byte header + 40 cylinders × 4352, where 4352 = 16 sectors × (16-byte header
    // + 256 data bytes).
    ASSERT_EQ(d88.size(), 174768u);

    EXPECT_EQ(At(d88, 0, 28), Bytes(28, 0)) << "empty name, reserved, write protect, media 2D";
    // Bytes 28–31 hold the little-endian disk size 0x0002AAB0 = 174768.
    EXPECT_EQ(At(d88, 28, 4), (Bytes{0xB0, 0xAA, 0x02, 0x00}));
    EXPECT_EQ(At(d88, 32, 4), (Bytes{0xB0, 0x02, 0x00, 0x00})) << "track 0 at 688";
    EXPECT_EQ(At(d88, 32 + 2 * 4, 4), (Bytes{0xB0, 0x13, 0x00, 0x00})) << "track 2 at 5040";
    EXPECT_EQ(At(d88, 32 + 78 * 4, 4), (Bytes{0xB0, 0x99, 0x02, 0x00})) << "track 78 at 170416";

    // The sector header holds cylinder, head, record counted from 1, size code 1, the
    // little-endian sector count 16, and at bytes 14–15 the data length 0x0100 = 256. Sector 2
    // starts 272 bytes later, at 960, and cylinder 39 sector 16 starts at 170416 + 15 × 272 =
    // 174496.
    EXPECT_EQ(At(d88, 688, 16), (Bytes{0, 0, 1, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(At(d88, 960, 16), (Bytes{0, 0, 2, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(At(d88, 5040, 16), (Bytes{1, 0, 1, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(At(d88, 174496, 16), (Bytes{0x27, 0, 0x10, 1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // Data follows its header by 16 bytes. Cylinder 1 comes from P31 track 2 at 2 × 8192 = 16384,
    // and the last sector comes from 78 × 8192 + 15 × 512 = 646656.
    EXPECT_EQ(At(d88, 704, 256), At(FULL_IMAGE, 0, 256));
    EXPECT_EQ(At(d88, 5056, 256), At(FULL_IMAGE, 16384, 256));
    EXPECT_EQ(At(d88, 174512, 256), At(FULL_IMAGE, 646656, 256)) << "cylinder 39 sector 16 ends the image";
}

TEST(ConvertP31ToD88, TrackTableHasOnlyTheEvenIndicesBelow80) {
    Bytes d88 = Convert(FULL_IMAGE).output;
    // The 164 entries run from byte 32 to the end of the 688-byte header. P31 track 2c keeps D88
    // index 2c, so the odd indices and those from 80 upward stay zero.
    for (uint32_t index = 0; index < 164; ++index) {
        uint32_t entry = GetU32LE(d88.data() + 32 + index * 4);
        uint32_t expected = (index % 2 == 0 && index < 80) ? 688 + (index / 2) * 4352 : 0;
        EXPECT_EQ(entry, expected) << "track index " << index;
    }
}

// Any input length gives the whole image; what a short input lacks is zero.
TEST(ConvertP31ToD88, EveryInputLengthGivesTheWholeImage) {
    const struct {
        const char* name;
        size_t length;
    } cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"inside the first data half", 100},
        {"inside an odd track", 8192 + 77},
        {"inside cylinder 20", 20 * 16384 + 3 * 512 + 200},
        {"one byte short", 655359},
        {"whole", 655360},
    };
    // The cylinder 20 case ends 200 bytes into slot 3, inside its data half; each case is compared
    // with ExpectedSingleSidedD88 of the same cut input.
    for (const auto& c : cases) {
        Bytes input(FULL_IMAGE.begin(), FULL_IMAGE.begin() + static_cast<long>(c.length));
        Conversion conversion = Convert(input);
        EXPECT_EQ(conversion.result, CONVERSION_DONE) << c.name;
        EXPECT_EQ(conversion.output, ExpectedSingleSidedD88(input)) << c.name;
    }
}

TEST(ConvertP31ToD88, ShortInputRepeatsNothingFromEarlierSectors) {
    Bytes input(FULL_IMAGE.begin(), FULL_IMAGE.begin() + 300);
    Bytes d88 = Convert(input).output;
    EXPECT_EQ(At(d88, 704, 256), At(FULL_IMAGE, 0, 256));
    // Sector 2 reads from input offset 512, past the 300 bytes given, so its data must be zero
    // rather than bytes left over from sector 1.
    EXPECT_EQ(At(d88, 976, 256), Bytes(256, 0)) << "sector 2 lies beyond the input";
    EXPECT_EQ(At(d88, 5056, 256), Bytes(256, 0));
}

TEST(ConvertP31ToD88, LongInputIsReadNoFurtherThanTheImage) {
    Bytes input = FULL_IMAGE;
    Bytes tail = SeededBytes(10000, 2);
    input.insert(input.end(), tail.begin(), tail.end());
    // 10000 bytes after offset 655360 must not change the output.
    EXPECT_EQ(Convert(input).output, Convert(FULL_IMAGE).output);
}

TEST(ConvertP31ToD88, OddTracksAndFillerHalvesHaveNoInfluence) {
    Bytes changed = FULL_IMAGE;
    for (size_t track = 1; track < 80; track += 2) {
        for (size_t k = 0; k < 8192; ++k) {
            // Flips every byte of tracks 1, 3, …, 79.
            changed[track * 8192 + k] ^= 0x5A;
        }
    }
    for (size_t slot = 0; slot < 80 * 16; ++slot) {
        for (size_t k = 256; k < 512; ++k) {
            // Flips the second 256-byte half of each of the 1280 slots.
            changed[slot * 512 + k] ^= 0xA5;
        }
    }
    EXPECT_EQ(Convert(changed).output, Convert(FULL_IMAGE).output);
}

TEST(ConvertP31ToD88, ReadErrorIsReported) {
#if defined(_WIN32)
    GTEST_SKIP() << "this runtime reports reading a write-only stream as an end, not an error";
#endif
    ScratchFolder folder;
    // A stream open only for writing fails every read with an error, not an end.
    FILE* input = std::fopen((folder / "input").string().c_str(), "wb");
    FILE* output = std::tmpfile();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    P31Survey survey;
    EXPECT_EQ(ConvertP31ToD88(input, output, &survey), CONVERSION_READ_FAILED);
    std::fclose(input);
    std::fclose(output);
}

TEST(ConvertP31ToD88, WriteErrorIsReported) {
    FILE* input = StreamWith(FULL_IMAGE);
    FILE* output = std::fopen("/dev/full", "wb");
    if (output == nullptr) {
        std::fclose(input);
        GTEST_SKIP() << "no /dev/full here";
    }
    // Writes to /dev/full fail for lack of space; unbuffered output makes the converter's own
    // write see the failure rather than a later flush.
    std::setvbuf(output, nullptr, _IONBF, 0);
    P31Survey survey;
    EXPECT_EQ(ConvertP31ToD88(input, output, &survey), CONVERSION_WRITE_FAILED);
    std::fclose(input);
    std::fclose(output);
}

#if defined(__GLIBC__)
// An input that gives bytes while its budget lasts and then fails with an
// error; used counts the bytes it gave.
struct ReadBudget {
    size_t left;
    size_t used;
};

ssize_t ReadFromBudget(void* cookie, char* bytes, size_t size) {
    ReadBudget& budget = *static_cast<ReadBudget*>(cookie);
    // A request larger than what is left fails whole, with no partial bytes, so used grows only by
    // complete requests.
    if (budget.left < size) {
        errno = EIO;
        return -1;
    }
    budget.left -= size;
    budget.used += size;
    std::memset(bytes, 0x5A, size);
    return static_cast<ssize_t>(size);
}

// The output takes the header and cylinder 0 and then is full; the input
// could give three tracks and then fails. The first failure, the write of
// cylinder 1 after P31 track 2 was read, ends the run: nothing more is read.
TEST(ConvertP31ToD88, FirstFailedWriteEndsTheRunThoughALaterReadWouldFail) {
    // The budget covers P31 tracks 0, 1 and 2; the output holds 688 + 4352 bytes, which is the
    // header plus cylinder 0.
    ReadBudget reads = {3 * 8192, 0};
    cookie_io_functions_t functions = {ReadFromBudget, nullptr, nullptr, nullptr};
    FILE* input = fopencookie(&reads, "rb", functions);
    static char written[688 + 4352];
    FILE* output = fmemopen(written, sizeof written, "wb");
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    // Each read and write reaches the stream's end as it is made.
    std::setvbuf(input, nullptr, _IONBF, 0);
    std::setvbuf(output, nullptr, _IONBF, 0);
    P31Survey survey;
    EXPECT_EQ(ConvertP31ToD88(input, output, &survey), CONVERSION_WRITE_FAILED);
    // The result must be the write failure of cylinder 1, not the read failure a fourth track
    // would bring.
    EXPECT_EQ(reads.used, 3u * 8192) << "read on after the failed write";
    std::fclose(input);
    std::fclose(output);
}
#endif

}  // namespace
