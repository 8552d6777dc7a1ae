/*
 * Tests ConvertD88ToP31, which reads an opened D88 image and writes a P31 image of 655360 bytes:
 * 80 tracks of 16 slots of 512 bytes each. A table of cases pairs a builder of each input image
 * with a builder of its expected output and compares the two byte for byte. Further tests convert
 * a P31 image to D88 and back, convert the adversarial images, and check that a write failure and
 * a failing read in the middle are reported. Convert resets and opens the reader before each
 * conversion and closes it after, because the reader's state is global.
 */
#include <gtest/gtest.h>

#include <functional>

#include "adversarial_d88.h"
#include "d88_builder.h"
#include "d88_reader.h"
#include "d88_to_p31.h"
#include "orvenel_profile.h"
#include "p31_to_d88.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

struct Conversion {
    ConversionResult result;
    Bytes output;
};

// Writes the image into a fresh scratch folder, opens it with the reader, converts it into a
// temporary file and returns the result together with every byte written.
Conversion Convert(const Bytes& d88) {
    ScratchFolder folder;
    auto path = folder / "IMAGE.D88";
    WriteFileBytes(path, d88);
    D88Reset();
    EXPECT_EQ(D88Open(path.string().c_str()), 1);
    FILE* output = std::tmpfile();
    EXPECT_NE(output, nullptr);
    ConversionResult result = ConvertD88ToP31(output);
    Bytes written = StreamContents(output);
    std::fclose(output);
    D88Close();
    return {result, written};
}

// Images are built lazily, only when the case runs.
struct Case {
    const char* name;
    std::function<Bytes()> image;
    std::function<Bytes()> expected;
};

// 2D image with regular tracks at indices 0 to 79, but for the one given.
D88Builder RegularTracksExcept(size_t special, const std::vector<SectorSpec>& sectors) {
    D88Builder builder;
    for (size_t index = 0; index < 80; ++index) {
        builder.Track(index, index == special ? sectors : RegularTrack(static_cast<uint32_t>(index)));
    }
    return builder;
}

// Slots 0, 1, ... of the special track carry the given sectors of it.
Bytes RegularWithSlots(size_t special, const std::vector<int>& ids, size_t size = 256) {
    // Starts from RegularP31(special) and fills slot k of the special track with sector ids[k] of
    // that track; an id of 0 or below leaves its slot as RegularP31 made it.
    P31Expectation expected = RegularP31(special);
    for (size_t slot = 0; slot < ids.size(); ++slot) {
        if (ids[slot] > 0) {
            expected.Slot(special, slot, SectorData(static_cast<uint32_t>(special), static_cast<uint32_t>(ids[slot]), size));
        }
    }
    return expected.Image();
}

std::vector<int> Without(std::vector<int> ids, int missing) {
    // Removes the first copy of missing.
    ids.erase(std::find(ids.begin(), ids.end(), missing));
    return ids;
}

const Case CASES[] = {
    {"2D: track index t in P31 track t",
     [] { return RegularImage().Image(); },
     [] { return RegularP31().Image(); }},
    {"2DD: track index 2t in P31 track t, odd indices of no influence",
     [] {
         D88Builder builder(0x10);
         for (size_t index = 0; index < 160; ++index) {
             // Odd indices hold sectors 3 and 1 with 77 bytes each; none of this may reach the
             // output, as only even indices are read for 2DD.
             builder.Track(index, index % 2 == 0 ? RegularTrack(static_cast<uint32_t>(index))
                                                 : SectorsNumbered(static_cast<uint32_t>(index), {3, 1}, 2, 77));
         }
         return builder.Image();
     },
     [] {
         P31Expectation expected;
         for (size_t track = 0; track < 80; ++track) {
             expected.RegularTrack(track, static_cast<uint32_t>(2 * track));
         }
         return expected.Image();
     }},
    {"media 0x20 with 160 tracks: 2D, indices 80 on of no influence",
     [] {
         D88Builder builder(0x20);
         for (size_t index = 0; index < 160; ++index) {
             builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
         }
         return builder.Image();
     },
     [] { return RegularP31().Image(); }},
    {"all-zero track table", [] { return D88Builder().Append(SeededBytes(5000, 9)).Image(); },
     [] { return Bytes(655360, 0); }},
    {"absent track",
     [] {
         return RegularImage().SetOffset(5, 0).Image();
     },
     [] { return RegularP31(5).Image(); }},
    {"10 sectors, count 10", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 10), 10)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 10)); }},
    {"one sector", [] { return RegularTracksExcept(3, SectorsNumbered(3, {1}, 1)).Image(); },
     [] { return RegularWithSlots(3, {1}); }},
    {"16 sectors, count 8", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 16), 8)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 8)); }},
    {"16 sectors, count 0", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 16), 0)).Image(); },
     [] { return RegularWithSlots(3, {}); }},
    {"stored 1, 9, 2, 10, ... 8, 16",
     [] {
         return RegularTracksExcept(3, SectorsNumbered(3, {1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16}, 16))
             .Image();
     },
     [] { return RegularP31().Image(); }},
    {"stored 16 down to 1",
     [] {
         return RegularTracksExcept(3, SectorsNumbered(3, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 16))
             .Image();
     },
     [] { return RegularP31().Image(); }},
    {"sector 6 missing, count 16, a regular track behind",
     [] { return RegularTracksExcept(3, SectorsNumbered(3, Without(Range(1, 16), 6), 16)).Image(); },
     [] { return RegularWithSlots(3, {1, 2, 3, 4, 5, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}); }},
    {"sector 6 missing, count 15, a regular track behind",
     [] { return RegularTracksExcept(3, SectorsNumbered(3, Without(Range(1, 16), 6), 15)).Image(); },
     [] { return RegularWithSlots(3, {1, 2, 3, 4, 5, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15}); }},
    {"5 sectors, count 16, a track stored 16 down to 1 behind",
     [] {
         D88Builder builder = RegularImage();
         builder.Track(3, SectorsNumbered(3, Range(1, 5), 16));
         builder.Track(4, SectorsNumbered(4, {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 16));
         return builder.Image();
     },
     [] { return RegularWithSlots(3, Range(1, 5)); }},
    {"26 sectors", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 26), 26)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 16)); }},
    {"17 sectors", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 17), 17)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 16)); }},
    {"numbered 0 to 15", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(0, 15), 16)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 15)); }},
    {"128-byte sectors: own data, then zero",
     [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 16), 16, 128)).Image(); },
     [] { return RegularWithSlots(3, Range(1, 16), 128); }},
    {"0-byte sectors", [] { return RegularTracksExcept(3, SectorsNumbered(3, Range(1, 16), 16, 0)).Image(); },
     [] { return RegularWithSlots(3, {}); }},
    {"2DD, 9 sectors of 512 bytes",
     [] {
         D88Builder builder(0x10);
         for (size_t index = 0; index < 160; index += 2) {
             builder.Track(index, SectorsNumbered(static_cast<uint32_t>(index), Range(1, 9), 9, 512));
         }
         return builder.Image();
     },
     [] {
         P31Expectation expected;
         for (uint32_t track = 0; track < 80; ++track) {
             for (uint32_t id = 1; id <= 9; ++id) {
                 expected.Slot(track, id - 1, SectorData(2 * track, id, 512));
             }
         }
         return expected.Image();
     }},
    {"sector missing from the last track in the file",
     [] { return RegularTracksExcept(79, SectorsNumbered(79, Without(Range(1, 16), 4), 16)).Image(); },
     [] { return RegularWithSlots(79, {1, 2, 3, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}); }},
    {"file cut inside the last sector's data",
     [] { return RegularImage().CutTo(688 + 80 * 4352 - 56).Image(); },
     [] {
         P31Expectation expected = RegularP31();
         Bytes last = SectorData(79, 16);
         std::fill(last.begin() + 200, last.end(), 0xFF);
         return expected.Slot(79, 15, last).Image();
     }},
    {"file cut inside a record",
     [] { return RegularImage().CutTo(688 + 79 * 4352 + 9 * 272 + 5).Image(); },
     [] { return RegularWithSlots(79, Range(1, 9)); }},
};

TEST(ConvertD88ToP31, Cases) {
    for (const Case& c : CASES) {
        Conversion conversion = Convert(c.image());
        EXPECT_EQ(conversion.result, CONVERSION_DONE) << c.name;
        ASSERT_EQ(conversion.output.size(), 655360u) << c.name;
        Bytes expected = c.expected();
        if (conversion.output != expected) {
            size_t first = 0;
            // Both buffers hold 655360 bytes and differ, so this scan stops inside them.
            while (conversion.output[first] == expected[first]) {
                ++first;
            }
            // A slot is 512 bytes and a track 16 slots, or 8192 bytes: byte 20000 lies in track 2,
            // slot 7.
            ADD_FAILURE() << c.name << ": first difference at byte " << first << " (track " << first / 8192
                          << ", slot " << first % 8192 / 512 << ")";
        }
    }
}

TEST(ConvertD88ToP31, RoundTripKeepsTheEvenTracks) {
    Bytes p31 = SeededBytes(655360, 11);
    FILE* input = StreamWith(p31);
    FILE* d88 = std::tmpfile();
    P31Survey survey;
    // The P31 image is written as D88 and then read back through Convert; only even-track data
    // survives the round trip.
    ASSERT_EQ(ConvertP31ToD88(input, d88, &survey), CONVERSION_DONE);
    Bytes back = Convert(StreamContents(d88)).output;
    std::fclose(input);
    std::fclose(d88);

    EXPECT_EQ(back, EvenTrackDataOnly(p31));
}

// Hostile files convert like any other: a whole image, the sectors found in it.
TEST(ConvertD88ToP31, AdversarialFilesGiveAWholeImage) {
    for (Adversary adversary : ADVERSARIES) {
        Conversion conversion = Convert(AdversarialD88(adversary, 3 << 20));
        EXPECT_EQ(conversion.result, CONVERSION_DONE) << AdversaryName(adversary);
        P31Expectation expected;
        // For this adversary the expected image holds track index 0's regular data in every even
        // P31 track, and zeros in all the others.
        if (adversary == Adversary::AlternatingOffsets) {
            for (size_t track = 0; track < 80; track += 2) {
                expected.RegularTrack(track, 0);
            }
        }
        EXPECT_EQ(conversion.output, expected.Image()) << AdversaryName(adversary);
    }
}

TEST(ConvertD88ToP31, WriteErrorIsReported) {
    ScratchFolder folder;
    auto path = folder / "IMAGE.D88";
    WriteFileBytes(path, RegularImage().Image());
    // Every write to /dev/full fails; without it the test is skipped.
    FILE* output = std::fopen("/dev/full", "wb");
    if (output == nullptr) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // Without buffering, each write reaches the device at once, so the failure is seen by the
    // conversion and not only at fclose.
    std::setvbuf(output, nullptr, _IONBF, 0);
    D88Reset();
    ASSERT_EQ(D88Open(path.string().c_str()), 1);
    EXPECT_EQ(ConvertD88ToP31(output), CONVERSION_WRITE_FAILED);
    D88Close();
    std::fclose(output);
}

#if !defined(_WIN32)
// The header is read, then every further read of the file fails: its
// descriptor is swapped for one that can only be written.
int OpenThenLoseTheFile(const char* path, InputFacts* facts) {
    // Opens the input through the real profile, then puts a write-only /dev/null on the reader's
    // stream descriptor, so every later read of it fails.
    int opened = ORVENEL_PROFILE.openInput(path, facts);
    int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (opened && writeOnly >= 0) {
        dup2(writeOnly, fileno(D88State().stream));
    }
    // dup2 has made its own copy, so the spare descriptor is closed in every case.
    if (writeOnly >= 0) {
        close(writeOnly);
    }
    return opened;
}

TEST(ConvertD88ToP31, ReadFailureInTheMiddleIsReported) {
    ScratchFolder folder;
    auto path = folder / "GAME.D88";
    WriteFileBytes(path, RegularImage().Image());
    // Only openInput differs from the real profile.
    DropTargetProfile failingReads = ORVENEL_PROFILE;
    failingReads.openInput = OpenThenLoseTheFile;

    testing::internal::CaptureStderr();
    int status = ConvertDroppedFile(path.string().c_str(), failingReads);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvenel: Can't read the D88 file.\n");
    EXPECT_EQ(status, EXIT_STATUS_FAILED);
    // A failed conversion must leave nothing in the folder but the input file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "nothing left beside the input";
}
#endif

}  // namespace
