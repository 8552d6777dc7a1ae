// The counts of what a conversion leaves behind come from the conversion's
// own reading, and reach the user after the outcome, only on success. The
// sentences themselves are checked against the real programs in
// test_reports.cpp.
#include <gtest/gtest.h>

#include <string>

#include "d88_builder.h"
#include "d88_reader.h"
#include "d88_survey.h"
#include "d88_to_p31.h"
#include "front_end.h"
#include "language.h"
#include "orvenel_profile.h"
#include "report_text.h"
#include "velquor_profile.h"

namespace {

TEST(ReportText, NumbersAreGroupedInThrees) {
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {{0, "0"},           {999, "999"},         {1000, "1,000"}, {655360, "655,360"},
                 {1000000, "1,000,000"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) {
        char text[64] = "";
        AppendNumber(text, sizeof text, c.value);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ReportText, CountsListsAndRanges) {
    char text[128] = "";
    AppendLocalizedCount(text, sizeof text, 1, "%1$s track", "%1$s tracks");
    AppendText(text, sizeof text, "; ");
    AppendLocalizedCount(text, sizeof text, 0, "%1$s track", "%1$s tracks");
    EXPECT_STREQ(text, "1 track; 0 tracks");

    const char* items[] = {"A", "B", "C"};
    for (size_t count = 1; count <= 3; ++count) {
        text[0] = '\0';
        AppendLocalizedList(text, sizeof text, items, count);
        EXPECT_STREQ(text, count == 1 ? "A" : count == 2 ? "A and B" : "A, B and C");
    }

    bool members[20] = {};
    for (size_t k : {1, 2, 3, 5, 7, 8, 19}) {
        members[k] = true;
    }
    text[0] = '\0';
    AppendRanges(text, sizeof text, members, 20, 1);
    EXPECT_STREQ(text, "1-3, 5, 7-8, 19");
    bool odd[20] = {};
    for (size_t k : {1, 3, 5, 9, 11, 19}) {
        odd[k] = true;
    }
    text[0] = '\0';
    AppendRanges(text, sizeof text, odd, 20, 2);
    EXPECT_STREQ(text, "1-5, 9-11, 19");
}

TEST(ReportText, WhatDoesNotFitIsCutOff) {
    char text[8] = "ab";
    AppendText(text, sizeof text, "cdefghijk");
    EXPECT_STREQ(text, "abcdefg");
    AppendNumber(text, sizeof text, 123);
    EXPECT_STREQ(text, "abcdefg");
    char small[4] = "";
    AppendNumber(small, sizeof small, 655360);
    EXPECT_STREQ(small, "655");
}

// A name printed in a line can't begin a line of its own or steer the
// terminal: what is no printable UTF-8 is shown escaped.
TEST(ReportText, PrintableTextEscapesControlsAndInvalidBytes) {
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"GAME.D88", "GAME.D88"},
        {"G\nMandrast: forged", "G\\nMandrast: forged"},
        {"a\rb\tc\x1b[2Jd", "a\\rb\\tc\\e[2Jd"},
        {"\x01\x7f", "\\x01\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"\xc2\x9b" "31m", "\\xC2\\x9B31m"},           // a C1 control
        {"\xff\xc3(", "\\xFF\\xC3("},                  // no UTF-8
        {"\xc0\xaf \xed\xa0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},  // overlong, surrogate
        {"\xe2\x82", "\\xE2\\x82"},                    // cut off at the end
        // The edges of the C1 controls, the surrogates and the code points.
        {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\xC2\\x80|\\xC2\\x9F|\xc2\xa0"},
        {"\xed\x9f\xbf|\xed\xbf\xbf|\xee\x80\x80", "\xed\x9f\xbf|\\xED\\xBF\\xBF|\xee\x80\x80"},
        {"\xf4\x8f\xbf\xbf|\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf|\\xF4\\x90\\x80\\x80"},
        {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},  // a lead byte of no code point at all
    };
    for (const auto& c : cases) {
        char text[128] = "";
        AppendPrintable(text, sizeof text, c.raw);
        EXPECT_STREQ(text, c.shown) << c.raw;
    }
    char small[6] = "ab";
    AppendPrintable(small, sizeof small, "c\nde");  // the escape fits, what follows does not
    EXPECT_STREQ(small, "abc\\n");
    char smaller[5] = "ab";
    AppendPrintable(smaller, sizeof smaller, "c\nde");  // an escape is never split
    EXPECT_STREQ(smaller, "abc");
}

// The tally after a conversion reads nothing: the tracks it used were walked
// by the conversion, and the others are judged by the track table alone.
TEST(TallyD88Conversion, WalksNoTrackTheConversionDidNot) {
    ScratchFolder folder;
    auto path = folder / "IMAGE.D88";
    WriteFileBytes(path, RegularImage(0x10, 164).Image());
    D88Reset();
    ASSERT_EQ(D88Open(path.string().c_str()), 1);
    FILE* output = std::tmpfile();
    ASSERT_EQ(ConvertD88ToP31(output), CONVERSION_DONE);
    size_t walked = D88State().walkedCount;
    EXPECT_EQ(walked, 80u);
    D88LeftBehind leftBehind;
    TallyD88Conversion(&leftBehind);
    EXPECT_EQ(D88State().walkedCount, walked);
    EXPECT_EQ(leftBehind.headOneTracks, 80u);
    EXPECT_EQ(leftBehind.tracksPastCylinders, 4u);
    EXPECT_EQ(leftBehind.keptSectors, 1280u);
    std::fclose(output);
    D88Close();
}

// A table of 160 entries (the first track at 672) ends where track data
// begin: its last four entries are the first record's bytes. The conversion
// reads the table as it always has, and never an entry past 159, on either
// mapping; the entries are no tracks of the image, so they are not counted.
TEST(TallyD88Conversion, ATableOf160EntriesIsReadNoFurther) {
    for (uint8_t mediaType : {uint8_t{0x00}, uint8_t{0x10}}) {
        Bytes whole = RegularImage(mediaType, 160).Image();
        Bytes image(whole.begin(), whole.begin() + 672);
        image.insert(image.end(), whole.begin() + 688, whole.end());
        for (size_t entry = 0; entry < 160; ++entry) {
            image[32 + entry * 4] = static_cast<uint8_t>(image[32 + entry * 4] - 16);  // no borrow: 688 + k x 4352
        }
        ScratchFolder folder;
        auto path = folder / "IMAGE.D88";
        WriteFileBytes(path, image);
        D88Reset();
        ASSERT_EQ(D88Open(path.string().c_str()), 1);
        ASSERT_NE(D88State().header.trackOffsets[161], 0u) << "the first record's sector count, read as an entry";
        FILE* output = std::tmpfile();
        ASSERT_EQ(ConvertD88ToP31(output), CONVERSION_DONE);
        for (size_t k = 0; k < D88State().walkedCount; ++k) {
            EXPECT_LT(D88State().walkedIndices[k], 160u);
        }
        D88TableShape table = D88TrackTable();
        EXPECT_EQ(table.entries, 160u);
        EXPECT_EQ(table.headerEnd, 672u);
        D88LeftBehind leftBehind;
        TallyD88Conversion(&leftBehind);
        // On 2D, tracks 80-159 are real tracks beyond cylinder 39; entry 161 is none.
        EXPECT_EQ(leftBehind.tracksPastCylinders, mediaType == 0x10 ? 0u : 80u) << int(mediaType);
        EXPECT_EQ(leftBehind.headOneTracks, mediaType == 0x10 ? 80u : 0u);
        EXPECT_EQ(leftBehind.keptSectors, 1280u);
        std::fclose(output);
        D88Close();
    }
}

// A notice warns when one of its lines tells of damage, of an input that may
// not be what its name says, or of a kind of disk a P31 image can't hold;
// not for a blank disk, a harmless size, or what is only left behind. The
// lines themselves are checked in test_reports.cpp.
TEST(ConversionNotice, WarnsOnlyOfDamageOrADoubtfulInput) {
    auto marked = [](uint8_t density, uint8_t deletedMark, uint8_t status) {
        std::vector<SectorSpec> track = RegularTrack(3);
        track[4].density = density;
        track[4].deletedMark = deletedMark;
        track[4].status = status;
        D88Builder builder;
        for (size_t index = 0; index < 80; ++index) {
            builder.Track(index, index == 3 ? track : RegularTrack(static_cast<uint32_t>(index)));
        }
        return builder.Image();
    };
    Bytes withSizeField0 = RegularImage().Image();
    withSizeField0[28] = 0;
    Bytes longP31 = SeededBytes(655360, 2);
    longP31.resize(655361);
    const struct {
        const char* name;
        bool velquor;
        Bytes image;
        const char* firstLine;  // how the notice begins
        bool warning;
    } cases[] = {
        {"P31 cut short", true, SeededBytes(100000, 2), "Short: 100,000 bytes", true},
        {"P31 cut inside cylinder 39's sectors", true, SeededBytes(39 * 16384 + 100, 2), "Short: 639,076 bytes",
         true},
        {"P31 one byte short", true, SeededBytes(655359, 2), "Short: 655,359 bytes", false},
        {"P31 longer", true, longP31, "Long: 655,361 bytes", false},
        {"blank P31", true, Bytes(655360, 0), "Blank disk:", false},
        {"P31 with odd tracks", true, SeededBytes(655360, 2), "Left behind:", false},
        {"D88 named .P31, longer than a P31", true, RegularImage(0x10, 164).Image(), "This may not be a P31 image:",
         true},
        {"D88 with a deleted-data mark", false, marked(0, 0x10, 0), "Left behind: the deleted-data mark", false},
        {"D88 with a single-density sector", false, marked(0x40, 0, 0), "Left behind: the single density", false},
        {"D88 with a read-error status", false, marked(0, 0, 0xB0), "Left behind: the read-error status", true},
        {"2HD", false, RegularImage(0x20).Image(), "A 2HD image:", true},
        {"1DD", false, RegularImage(0x40).Image(), "A 1DD image:", true},
        {"D88 whose size field alone is wrong", false, withSizeField0, "Size in the header:", false},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        auto path = folder / (c.velquor ? "GAME.P31" : "GAME.D88");
        WriteFileBytes(path, c.image);
        const DropTargetProfile& profile = c.velquor ? VELQUOR_PROFILE : ORVENEL_PROFILE;
        ASSERT_EQ(profile.openInput(path.string().c_str(), nullptr), 1) << c.name;
        FILE* output = std::fopen((folder / "OUTPUT").string().c_str(), "wb");
        ASSERT_NE(output, nullptr);
        ConversionNotice notice = {};
        EXPECT_EQ(profile.convert(output, &notice), CONVERSION_DONE) << c.name;
        std::fclose(output);
        profile.closeInput();
        EXPECT_EQ(std::string(notice.text).rfind(c.firstLine, 0), 0u) << c.name << ": " << notice.text;
        EXPECT_EQ(notice.warning, c.warning) << c.name << ": " << notice.text;
    }
}

#if !defined(_WIN32)
// The front end with Velquor's texts and a conversion that says what it left.
struct Outcome {
    ConversionResult result;
    const char* notice;
};
Outcome scriptedOutcome;

ConversionResult ScriptedConversion(FILE* output, ConversionNotice* notice) {
    std::fputs("image", output);
    AppendText(notice->text, NOTICE_CAPACITY, scriptedOutcome.notice);
    return scriptedOutcome.result;
}

TEST(ConvertDroppedFile, NoticeFollowsTheOutcomeOnlyOnSuccess) {
    ScratchFolder folder;
    auto path = folder / "GAME.P31";
    WriteFileBytes(path, Bytes(10, 1));
    DropTargetProfile profile = VELQUOR_PROFILE;
    profile.convert = ScriptedConversion;
    const struct {
        Outcome outcome;
        const char* standardOutput;
        const char* standardError;
    } cases[] = {
        {{CONVERSION_DONE, "Left behind: 1 odd track."}, "Mandrast: the D88 image created.\n",
         "Mandrast: Left behind: 1 odd track.\n"},
        {{CONVERSION_DONE, ""}, "Mandrast: the D88 image created.\n", ""},
        {{CONVERSION_WRITE_FAILED, "Left behind: 1 odd track."}, "", "Mandrast: Can't write D88 file.\n"},
        {{CONVERSION_READ_FAILED, "Left behind: 1 odd track."}, "", "Mandrast: Can't read the P31 file.\n"},
    };
    for (const auto& c : cases) {
        scriptedOutcome = c.outcome;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ConvertDroppedFile(path.string().c_str(), profile);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.standardOutput) << c.outcome.notice;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standardError) << c.outcome.notice;
    }
}
#endif

}  // namespace
