/*
 * Tests the D88 reader through its global functions, with images built by D88Builder and written
 * to a scratch folder. Each test opens an image through the fixture, moves with D88SeekSector,
 * then reads sector data byte by byte with D88ReadByte and checks D88State. The reader's state is
 * global, so each open is preceded by D88Reset and each test ends with D88Close and D88Reset in
 * TearDown. The cases cover header length, the track offset table, storage orders, sector counts,
 * absent and shared tracks, and files cut short.
 */
#include <gtest/gtest.h>

#include "d88_builder.h"
#include "d88_reader.h"

namespace {

class D88ReaderTest : public ::testing::Test {
protected:
    ScratchFolder folder;

    // Writes the image under a fixed name and resets the reader before opening, so nothing from an
    // earlier open in the same test carries over; returns D88Open's 1 or 0.
    int Open(const Bytes& image) {
        auto path = folder / "IMAGE.D88";
        WriteFileBytes(path, image);
        D88Reset();
        return D88Open(path.string().c_str());
    }
    void TearDown() override {
        D88Close();
        D88Reset();
    }
    // Reads count bytes from the current sector, one D88ReadByte call each, so each call also
    // advances dataPos.
    static Bytes ReadBytes(size_t count) {
        Bytes bytes;
        for (size_t k = 0; k < count; ++k) {
            bytes.push_back(D88ReadByte());
        }
        return bytes;
    }
};

TEST_F(D88ReaderTest, HeaderIsAcceptedByTheFilesLength) {
    const Bytes header = SeededBytes(688, 3);
    const struct {
        size_t length;
        int accepted;
    } cases[] = {{0, 0}, {25, 0}, {26, 0}, {683, 0}, {684, 1}, {687, 1}, {688, 1}, {1000, 1}};
    for (const auto& c : cases) {
        Bytes image = header;
        image.resize(c.length, 0x42);
        EXPECT_EQ(Open(image), c.accepted) << c.length << " bytes";
        D88Close();
    }

    // A 684-byte file ends just before trackOffsets[163], so all four of its bytes lie past the
    // end and read as 0xFF.
    Open(Bytes(header.begin(), header.begin() + 684));
    EXPECT_EQ(D88State().header.trackOffsets[163], 0xFFFFFFFFu);
    EXPECT_EQ(D88State().header.trackOffsets[162], GetU32LE(header.data() + 680));
    D88Close();
    // At 687 bytes the three low bytes of the last offset come from the file, low byte first, and
    // only the missing top byte reads as 0xFF.
    Open(Bytes(header.begin(), header.begin() + 687));
    EXPECT_EQ(D88State().header.trackOffsets[163], 0xFF000000u | (GetU32LE(header.data() + 684) & 0xFFFFFFu));
}

TEST_F(D88ReaderTest, HeaderFieldsAreTakenLowByteFirst) {
    // Media byte 0x20, with tracks 0 and 163 regular; the first 17 bytes are then overwritten with
    // 'A' to 'Q' to test the name.
    Bytes image = D88Builder(0x20).Track(0, RegularTrack(0)).Track(163, RegularTrack(163)).Image();
    for (size_t k = 0; k < 17; ++k) {
        image[k] = static_cast<uint8_t>('A' + k);
    }
    ASSERT_EQ(Open(image), 1);
    const D88Header& header = D88State().header;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.diskName)), "ABCDEFGHIJKLMNOP")
        << "the 17th byte of the name is taken as zero";
    EXPECT_EQ(header.diskSize, image.size());
    EXPECT_EQ(header.trackOffsets[0], 688u);
    // Track 163 follows track 0's 16 records of 272 bytes each, so its offset is 688 + 4352 =
    // 5040.
    EXPECT_EQ(header.trackOffsets[163], 688u + 16 * 272);
    EXPECT_EQ(D88MediaType(), 0x20);
    D88Close();
    // The media type is kept after the close and is only cleared by D88Reset.
    EXPECT_EQ(D88MediaType(), 0x20) << "still known after the close";
}

TEST_F(D88ReaderTest, WithoutAFileNothingIsRead) {
    D88Reset();
    // A file that can't be opened leaves no stream; every later call then gives its empty result:
    // 0xFF from a read, 0 from a seek or load, and dataPos stays 0.
    EXPECT_EQ(D88Open((folder / "MISSING.D88").string().c_str()), 0);
    EXPECT_EQ(D88State().stream, nullptr);
    EXPECT_EQ(D88ReadByte(), 0xFF);
    EXPECT_EQ(D88State().dataPos, 0);
    EXPECT_EQ(D88SeekSector(0, 1), 0);
    EXPECT_EQ(D88LoadHeader(), 0);
    EXPECT_EQ(D88ReadSectorHeader(688), 0);
    D88Close();
}

TEST_F(D88ReaderTest, EveryStorageOrderFindsEverySector) {
    const struct {
        const char* name;
        std::vector<int> order;
    } cases[] = {
        {"ascending", Range(1, 16)},
        {"interleaved", {1, 4, 7, 10, 13, 16, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14}},
        {"descending", {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        // SectorsNumbered writes the records of track 0 in the given order, each with count 16;
        // track 1 follows so that a search running past track 0 would meet other records.
        ASSERT_EQ(Open(D88Builder().Track(0, SectorsNumbered(0, c.order, 16)).Track(1, RegularTrack(1)).Image()), 1);
        for (int r = 1; r <= 16; ++r) {
            ASSERT_EQ(D88SeekSector(0, r), 1) << c.name << " sector " << r;
            EXPECT_EQ(D88State().currentSector.sectorId, r);
            // A successful seek places the read position at the first byte of the found sector's
            // data.
            EXPECT_EQ(D88State().dataPos, 0);
            EXPECT_EQ(ReadBytes(256), SectorData(0, static_cast<uint32_t>(r))) << c.name << " sector " << r;
        }
        // Numbers 17 and 0 appear in no record, so neither is found.
        EXPECT_EQ(D88SeekSector(0, 17), 0) << c.name;
        EXPECT_EQ(D88SeekSector(0, 0), 0) << c.name;
        D88Close();
    }
}

TEST_F(D88ReaderTest, RegularTrackSectorsStandWhereTheLayoutPutsThem) {
    ASSERT_EQ(Open(D88Builder().Track(0, RegularTrack(0)).Image()), 1);
    for (int r = 1; r <= 16; ++r) {
        ASSERT_EQ(D88SeekSector(0, r), 1);
        // Each record is 272 bytes, 16 of header then 256 of data, so sector r's data starts at
        // 688 + (r-1)*272 + 16: sector 1 at 704, sector 16 at 4784.
        EXPECT_EQ(D88State().dataOffset, 688u + static_cast<uint64_t>(r - 1) * 272 + 16);
    }
}

// A search reports only a record of the sought track itself.
TEST_F(D88ReaderTest, SearchStaysInsideItsOwnTrack) {
    // Gives the numbers 1 to 16 without the one named: without(7) leaves 15 numbers, 8 following
    // 6.
    auto without = [](int missing) {
        std::vector<int> ids = Range(1, 16);
        ids.erase(ids.begin() + (missing - 1));
        return ids;
    };
    const struct {
        const char* name;
        std::vector<SectorSpec> track;
        int sought;
        int found;
    } cases[] = {
        {"sector 7 missing, count 16", SectorsNumbered(0, without(7), 16), 7, 0},
        {"sector 7 missing, count 15", SectorsNumbered(0, without(7), 15), 7, 0},
        {"sector 7 missing, the next one found", SectorsNumbered(0, without(7), 16), 8, 1},
        {"sector 16 missing", SectorsNumbered(0, without(16), 16), 16, 0},
        {"5 sectors, count 16", SectorsNumbered(0, Range(1, 5), 16), 6, 0},
        {"count 8 on 16 sectors: 8 found", SectorsNumbered(0, Range(1, 16), 8), 8, 1},
        {"count 8 on 16 sectors: 9 not", SectorsNumbered(0, Range(1, 16), 8), 9, 0},
        {"count 0", SectorsNumbered(0, Range(1, 16), 0), 1, 0},
        {"numbered 0 to 15: 16 not found", SectorsNumbered(0, Range(0, 15), 16), 16, 0},
        {"numbered 0 to 15: 0 found", SectorsNumbered(0, Range(0, 15), 16), 0, 1},
        {"one sector", SectorsNumbered(0, {1}, 1), 1, 1},
        {"one sector: 2 not found", SectorsNumbered(0, {1}, 1), 2, 0},
        {"26 sectors: 16 found", SectorsNumbered(0, Range(1, 26), 26), 16, 1},
        {"count 4: the fifth record is not searched", SectorsNumbered(0, {2, 3, 5, 6, 1}, 4), 1, 0},
        {"count 256 is a 16-bit number, not 0", SectorsNumbered(0, Range(1, 16), 256), 16, 1},
    };
    const std::vector<int> descending = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (const auto& c : cases) {
        // The track that follows holds every number, the highest first; none of it may be taken.
        ASSERT_EQ(Open(D88Builder().Track(0, c.track).Track(1, SectorsNumbered(1, descending, 16)).Image()), 1);
        EXPECT_EQ(D88SeekSector(0, c.sought), c.found) << c.name;
        if (c.found) {
            // A found sector must give its own track's data, not data of the same number in track
            // 1.
            EXPECT_EQ(ReadBytes(256), SectorData(0, static_cast<uint32_t>(c.sought))) << c.name;
        }
        D88Close();
    }
}

// Only the track's first record says how many sectors the track has; what
// the later records say is not looked at.
TEST_F(D88ReaderTest, RecordsThatDisagreeOnTheCountAreReadByTheFirsts) {
    // Track 0 holds sectors 1 to 16, the first record with count first and the other 15 with count
    // rest.
    auto withCounts = [](uint16_t first, uint16_t rest) {
        std::vector<SectorSpec> track = SectorsNumbered(0, Range(1, 16), rest);
        track[0].sectorCount = first;
        return track;
    };
    const struct {
        const char* name;
        std::vector<SectorSpec> track;
        int lastFound;
    } cases[] = {
        {"first 16, the others 4", withCounts(16, 4), 16},
        {"first 16, the others 1", withCounts(16, 1), 16},
        {"first 8, the others 16", withCounts(8, 16), 8},
        {"first 1, the others 16", withCounts(1, 16), 1},
        {"first 0, the others 16", withCounts(0, 16), 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Open(D88Builder().Track(0, c.track).Track(1, RegularTrack(1)).Image()), 1);
        for (int r = 1; r <= 16; ++r) {
            // With count 8 in the first record, sectors 1 to 8 are found and 9 to 16 are not,
            // whatever the other records say.
            EXPECT_EQ(D88SeekSector(0, r), r <= c.lastFound ? 1 : 0) << c.name << ", sector " << r;
        }
        D88Close();
    }
}

// The header's first 32 bytes are made to read as the records of sectors 1
// and 2 (sectorCount 16, no data), media type 2D left as it is: an absent
// track must still give nothing.
TEST_F(D88ReaderTest, AbsentTrackIsNeverReadFromTheHeader) {
    // Offset 0 marks track 5 as absent; a reader that still walked from offset 0 would take the
    // header bytes as the records written below.
    Bytes image = RegularImage().SetOffset(5, 0).Image();
    const uint8_t records[32] = {0, 0, 1, 1, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 2, 1, 16, 0, 0, 0, 0, 0, 0, 0, image[28], image[29], 0, 0};
    std::copy(std::begin(records), std::end(records), image.begin());
    ASSERT_EQ(Open(image), 1);
    ASSERT_EQ(D88MediaType(), 0x00);
    for (int r = 0; r <= 16; ++r) {
        EXPECT_EQ(D88SeekSector(5, r), 0) << "sector " << r;
    }
    // The absent track is never walked, so no walk is recorded for it.
    EXPECT_EQ(D88WalkedTrack(5), nullptr);
    ASSERT_EQ(D88SeekSector(4, 1), 1) << "a present track is read all the same";
    EXPECT_EQ(ReadBytes(256), SectorData(4, 1));
}

TEST_F(D88ReaderTest, FirstOfTwoRecordsWithOneNumberWins) {
    auto track = SectorsNumbered(0, Range(1, 16), 17);
    // A second record numbered 3, with other data, goes in at the fifth place, after the real
    // sector 3; the count of 17 covers all records, so both are searched and the earlier one must
    // be the one found.
    track.insert(track.begin() + 4, SectorSpec{3, 17, Bytes(256, 0xA5)});
    ASSERT_EQ(Open(D88Builder().Track(0, track).Image()), 1);
    ASSERT_EQ(D88SeekSector(0, 3), 1);
    EXPECT_EQ(ReadBytes(256), SectorData(0, 3));
}

// Tracks that share an offset are walked once: what the first walk found
// stands, even once the file has changed under the reader.
TEST_F(D88ReaderTest, EachDistinctTrackOffsetIsWalkedOnce) {
#if defined(_WIN32)
    GTEST_SKIP() << "the open input can't be written here: others are denied writing while it is read";
#endif
    D88Builder builder;
    // Track 1 shares offset 688 with track 0, and padding of twice the read window puts track 2
    // far enough on that reading it moves the window off track 0.
    builder.Track(0, RegularTrack(0)).SetOffset(1, 688).Append(Bytes(2 * D88_READ_WINDOW_SIZE, 0));
    builder.Track(2, RegularTrack(2));
    ASSERT_EQ(Open(builder.Image()), 1);
    ASSERT_EQ(D88SeekSector(0, 5), 1);
    ASSERT_EQ(D88SeekSector(2, 1), 1) << "moves the reader's window away from track 0";
    Bytes renumbered = builder.Image();
    for (size_t record = 0; record < 16; ++record) {
        // Byte 2 of each of track 0's 16 records is overwritten in the file; in the header test
        // above, this byte holds each record's sector number.
        renumbered[688 + record * 272 + 2] = 0x77;
    }
    std::FILE* file = std::fopen((folder / "IMAGE.D88").string().c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fwrite(renumbered.data(), 1, renumbered.size(), file);
    std::fclose(file);
    // Track 1 shares track 0's offset, so the walk made for the first seek is used again and
    // sector 5 is found at 688 + 4*272 + 16 = 1792, not re-read from the changed bytes.
    EXPECT_EQ(D88SeekSector(1, 5), 1) << "the track at the same offset was walked again";
    EXPECT_EQ(D88State().dataOffset, 688u + 4 * 272 + 16);
}

TEST_F(D88ReaderTest, SearchEndsAtTheEndOfTheFile) {
    // The last track lacks sector 9 and its numbers never equal its count.
    auto track = SectorsNumbered(0, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11}, 65535);
    ASSERT_EQ(Open(D88Builder().Track(0, track).Image()), 1);
    EXPECT_EQ(D88SeekSector(0, 9), 0);
    // Sector 10 is the ninth record, found before the file ends.
    EXPECT_EQ(D88SeekSector(0, 10), 1);
}

TEST_F(D88ReaderTest, TrackOffsetsBeyondTheFile) {
    D88Builder builder;
    builder.Track(0, RegularTrack(0));
    // Offsets at the end, past it, at 0x80000000, at 0xFFFFFFFF, and 8 bytes before the end, where
    // a record can't fit, must all give no sector.
    builder.SetOffset(1, static_cast<uint32_t>(builder.Size()));  // exactly at the end
    builder.SetOffset(2, static_cast<uint32_t>(builder.Size()) + 10);
    builder.SetOffset(3, 0x80000000u);
    builder.SetOffset(4, 0xFFFFFFFFu);
    builder.SetOffset(5, static_cast<uint32_t>(builder.Size()) - 8);  // a record cut short
    ASSERT_EQ(Open(builder.Image()), 1);
    for (int index = 1; index <= 5; ++index) {
        for (int r = 1; r <= 16; ++r) {
            EXPECT_EQ(D88SeekSector(index, r), 0) << "track index " << index;
        }
    }
    EXPECT_EQ(D88SeekSector(6, 1), 0) << "absent track";
    // Running into the end of the file is counted as no sector, not as a failed read.
    EXPECT_EQ(D88ReadFailed(), 0) << "the end of the file is no read error";
}

TEST_F(D88ReaderTest, EveryTrackIndexAtOneOffset) {
    D88Builder builder;
    builder.Track(0, RegularTrack(0));
    // All 164 track indices point to track 0's records, so each index must find track 0's sectors.
    for (size_t index = 1; index < 164; ++index) {
        builder.SetOffset(index, 688);
    }
    ASSERT_EQ(Open(builder.Image()), 1);
    for (int index : {0, 1, 80, 163}) {
        ASSERT_EQ(D88SeekSector(index, 5), 1);
        EXPECT_EQ(ReadBytes(256), SectorData(0, 5));
    }
}

TEST_F(D88ReaderTest, ReadByteHandsOutOnlyTheSectorsOwnData) {
    const struct {
        const char* name;
        size_t dataSize;
    } cases[] = {{"128 bytes", 128}, {"256 bytes", 256}, {"512 bytes", 512}, {"no data", 0}};
    for (const auto& c : cases) {
        // Sectors of 128, 256, 512 or 0 bytes; a 256-byte read must give the sector's own bytes,
        // then zeros once its data ends.
        ASSERT_EQ(Open(D88Builder().Track(0, SectorsNumbered(0, Range(1, 16), 16, c.dataSize)).Image()), 1);
        ASSERT_EQ(D88SeekSector(0, 1), 1);
        Bytes expected = SectorData(0, 1, c.dataSize);
        // Pads the smaller sizes with zeros and cuts the 512-byte case to its first 256 bytes.
        expected.resize(256, 0);
        EXPECT_EQ(ReadBytes(256), expected) << c.name;
        EXPECT_EQ(D88State().dataPos, 256) << c.name;
        D88Close();
    }
}

TEST_F(D88ReaderTest, FileCutShortInsideTheData) {
    // The file ends 100 bytes into sector 16's data (688 + 15*272 + 16 + 100 = 4884).
    Bytes image = D88Builder().Track(0, RegularTrack(0)).CutTo(688 + 15 * 272 + 16 + 100).Image();
    ASSERT_EQ(Open(image), 1);
    ASSERT_EQ(D88SeekSector(0, 16), 1);
    Bytes expected = SectorData(0, 16);
    // Bytes past the end read as 0xFF, and the short file is no read error.
    std::fill(expected.begin() + 100, expected.end(), 0xFF);
    EXPECT_EQ(ReadBytes(256), expected);
    EXPECT_EQ(D88ReadFailed(), 0);
}

TEST_F(D88ReaderTest, FileCutShortInsideARecord) {
    // The file ends 10 bytes into the tenth record, so sector 9 stands whole and sector 10's
    // record is cut short.
    Bytes image = D88Builder().Track(0, RegularTrack(0)).CutTo(688 + 9 * 272 + 10).Image();
    ASSERT_EQ(Open(image), 1);
    EXPECT_EQ(D88SeekSector(0, 9), 1);
    EXPECT_EQ(D88SeekSector(0, 10), 0);
}

TEST_F(D88ReaderTest, SearchAfterSomeDataFindsAnEarlierSector) {
    ASSERT_EQ(Open(D88Builder().Track(0, RegularTrack(0)).Image()), 1);
    ASSERT_EQ(D88SeekSector(0, 3), 1);
    // Reading moves dataPos, but a later seek to an earlier sector still finds it and starts at
    // its data.
    ReadBytes(10);
    ASSERT_EQ(D88SeekSector(0, 2), 1);
    EXPECT_EQ(ReadBytes(256), SectorData(0, 2));
}

}  // namespace
