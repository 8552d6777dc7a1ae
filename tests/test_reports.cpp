// What the real programs tell beyond the outcome: the lines on standard error
// that say what a conversion left behind, what looks wrong with the input and
// what was left alone, and what --info prints. Tables of images for each
// program (what is left behind, what the input is or lacks), each row with
// the notice that it must give; --info on the same image must end in the
// same lines.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "d88_builder.h"
#include "program_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The paths of the two programs under test, as execv and RunProgram take them. VELQUOR turns a P31
// image into a D88 one and captions its lines "Mandrast"; ORVENEL turns D88 into P31 and captions
// its lines "Orvenel".
const std::string VELQUOR = VELQUOR_PROGRAM;
const std::string ORVENEL = ORVENEL_PROGRAM;
// The last line of --info when the notice ends in no line about what was left behind; InfoEnding
// appends it.
const std::string NOTHING_LEFT = "Nothing is left behind.";

// One row of a table: the name printed with any failure, a function that builds the input's bytes
// each time CheckCase runs, the notice expected on standard error, and lines that --info must
// print anywhere in its output.
struct ImageCase {
    const char* name;
    std::function<Bytes()> image;
    std::string notice;  // its lines, a '\n' between them; empty when there is nothing to say
    std::vector<std::string> infoLines = {};  // lines --info must print, besides the notice
};

std::vector<std::string> NoticeLines(const std::string& notice) {
    // A non-empty notice gets a closing newline so that LinesOf sees its last line as whole; an
    // empty notice passes through unchanged, and the callers treat it as no lines at all.
    return LinesOf(notice.empty() ? notice : notice + "\n");
}

// The lines that --info ends in: the notice's, and "Nothing is left behind."
// where the last of them does not say what was left behind.
std::vector<std::string> InfoEnding(const std::string& notice) {
    std::vector<std::string> lines = NoticeLines(notice);
    // rfind(prefix, 0) == 0 is a starts-with test. A notice ending in "Cut short by the end of the
    // file: 1 sector." already says what was left behind, so nothing is added. One ending in the
    // 2HD line or in a "Size in the header" line gets "Nothing is left behind." appended, and so
    // does an empty notice.
    bool noLeftBehindLine = !lines.empty() && lines.back().rfind("Left behind: ", 0) != 0 &&
                            lines.back().rfind("Padded with zeros: ", 0) != 0 &&
                            lines.back().rfind("Cut short by the end of the file: ", 0) != 0;
    if (lines.empty() || noLeftBehindLine) {
        lines.push_back(NOTHING_LEFT);
    }
    return lines;
}

// Each line of the notice after the caption, as standard error shows it.
std::string Captioned(const std::string& caption, const std::string& notice) {
    // For caption "Orvenel", the notice "A\nB" becomes "Orvenel: A\nOrvenel: B\n"; an empty notice
    // gives an empty string, so standard error must then be empty.
    std::string text;
    for (const std::string& line : NoticeLines(notice)) {
        text += caption + ": " + line + "\n";
    }
    return text;
}

// Converts the image, then asks --info about it, and checks both against the case.
void CheckCase(const ImageCase& c, const std::string& program, const std::string& input,
               const std::string& caption, const std::string& created) {
    ScratchFolder folder;
    WriteFileBytes(folder / input, c.image());

    // --info runs first, while the folder holds only the input, so the listing check below proves
    // that --info wrote nothing before the conversion adds its own output.
    ProgramRun info = RunProgram(program, {"--info", input}, {folder.path()});
    EXPECT_EQ(info.exitStatus, 0) << c.name;
    EXPECT_EQ(info.standardError, "") << c.name;
    EXPECT_EQ(ListingOf(folder.path()), std::vector<std::string>{input}) << c.name << ": --info wrote a file";
    std::vector<std::string> lines = LinesOf(info.standardOutput);
    std::vector<std::string> ending = InfoEnding(c.notice);
    // An ASSERT in a helper returns from the helper only: a short --info output ends this case's
    // checks, but the caller's loop still runs the following rows.
    ASSERT_GE(lines.size(), ending.size()) << c.name;
    // The last lines of standard output must equal the ending exactly, while each of infoLines
    // need only appear somewhere in the output.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(ending.size()), lines.end()), ending)
        << c.name << ":\n" << info.standardOutput;
    for (const std::string& expected : c.infoLines) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
            << c.name << ": no line \"" << expected << "\" in\n" << info.standardOutput;
    }

    // The conversion must exit 0 even when the notice reports losses; the outcome line goes to
    // standard output, compared whole, and the captioned notice goes to standard error.
    ProgramRun run = RunProgram(program, {input}, {folder.path()});
    EXPECT_EQ(run.exitStatus, 0) << c.name;
    EXPECT_EQ(run.standardOutput, created) << c.name;
    EXPECT_EQ(run.standardError, Captioned(caption, c.notice)) << c.name;
}

// A 2D image of regular tracks 0 to 79 but for the track given.
D88Builder RegularExcept(size_t special, const std::vector<SectorSpec>& sectors, uint8_t mediaType = 0x00) {
    // Each track but the special one is RegularTrack of its own index, so only the special track
    // can draw a notice. A regular 2D image is the 688-byte header plus 80 tracks of 16 records,
    // each record 16 header bytes and 256 data bytes: 688 + 80 × 4,352 = 348,848, the size the
    // tables quote.
    D88Builder builder(mediaType);
    for (size_t index = 0; index < 80; ++index) {
        builder.Track(index, index == special ? sectors : RegularTrack(static_cast<uint32_t>(index)));
    }
    return builder;
}

std::vector<int> Without(std::vector<int> ids, int missing) {
    // Removes only the first element equal to missing: Without(Range(1, 16), 6) leaves 15 numbers,
    // 1-5 and 7-16.
    ids.erase(std::find(ids.begin(), ids.end(), missing));
    return ids;
}

Bytes WithSizeField(Bytes image, uint32_t size) {
    // Writes the size little-endian into bytes 28 to 31: 348,000 (0x54F60) becomes 60 4F 05 00.
    // .at() throws for an image shorter than 32 bytes.
    for (size_t k = 0; k < 4; ++k) {
        image.at(28 + k) = static_cast<uint8_t>(size >> (8 * k));  // the header's size field
    }
    return image;
}

// A regular image downloaded in part: cut to length, its header as it was.
Bytes CutDownload(size_t length, uint8_t mediaType = 0x00, size_t tracks = 80) {
    Bytes whole = RegularImage(mediaType, tracks).Image();
    uint32_t size = static_cast<uint32_t>(whole.size());
    // The header still claims the whole image's size. Worked: a 2D image cut at 200,000 leaves
    // 199,312 bytes after the header. That is 45 whole tracks (195,840 bytes) and 3,472 bytes of
    // track 45, which hold twelve whole 272-byte records and part of a thirteenth. So 45 × 16 + 13
    // = 733 sectors are kept in 46 tracks, and 34 tracks and 3 sectors are missing.
    whole.resize(length);
    return WithSizeField(whole, size);
}

// The same image with a track table of 160 entries, as some older tools
// write it: the header ends at 672, where the first track starts, and the
// table's last four entries are that track's first record.
Bytes WithShortTable(const Bytes& image) {
    // Drops bytes 672 to 687, the last four table entries, so everything after them moves 16 bytes
    // earlier. Each non-zero offset among entries 0 to 159 is lowered by 16 to match, while zero
    // entries, absent tracks, stay zero. The size field then gets the new length: a regular 2DD
    // image's 697,008 becomes 696,992.
    Bytes shorter(image.begin(), image.begin() + 672);
    shorter.insert(shorter.end(), image.begin() + 688, image.end());
    for (size_t entry = 0; entry < 160; ++entry) {
        size_t at = 32 + entry * 4;
        // The entry's four bytes read as a little-endian 32-bit offset.
        uint32_t offset = static_cast<uint32_t>(shorter[at] | (shorter[at + 1] << 8) | (shorter[at + 2] << 16)) |
                          (static_cast<uint32_t>(shorter[at + 3]) << 24);
        if (offset != 0) {
            offset -= 16;
            for (size_t k = 0; k < 4; ++k) {
                shorter[at + k] = static_cast<uint8_t>(offset >> (8 * k));
            }
        }
    }
    return WithSizeField(shorter, static_cast<uint32_t>(shorter.size()));
}

// Text where a header would be: media type '0' (0x30, which is 1D's), every
// offset far past the end.
Bytes TextFile() {
    // The two BASIC lines make 30 bytes, repeated until the text reaches at least 5,000 bytes: 167
    // copies, 5,010 bytes, the length the notices quote.
    std::string text;
    while (text.size() < 5000) {
        text += "10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n";
    }
    return Bytes(text.begin(), text.end());
}

// Track 0 holds one of each kind of trouble and ends the file, its last
// record cut 56 bytes short; one head-1 track and one beyond cylinder 79.
Bytes EveryKindOfTrouble() {
    // Media type 0x10, so the image is 2DD. Head-0 tracks 2 to 158 are regular; track 1 is a
    // head-1 track and track 160 lies beyond cylinder 79, giving one of each to be left behind.
    D88Builder builder(0x10);
    for (size_t index = 2; index < 160; index += 2) {
        builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
    }
    builder.Track(1, RegularTrack(1)).Track(160, RegularTrack(160));
    // Sectors 1 to 16 are each given a count of 18. Sector 0 and a second sector 3 are then
    // appended, for 18 records in all, so none lies beyond the count. Sector 1 gets 512 data
    // bytes, of which 256 are left behind, and sector 2 gets 100 bytes, so it is padded.
    std::vector<SectorSpec> track = SectorsNumbered(0, Range(1, 16), 18);
    track[0].data = SectorData(0, 1, 512);
    track[1].data = SectorData(0, 2, 100);
    track.push_back({0, 18, SectorData(0, 0)});
    track.push_back({3, 18, SectorData(0, 99)});
    builder.Track(0, track);
    // The duplicate 3 is the last record of the file, so cutting 56 bytes leaves it 200 data
    // bytes, the 200 the notice reports for the duplicate.
    return builder.CutTo(builder.Size() - 56).Image();
}

// Shared by rows of several tables, alone or followed by a "Left behind" line.
const std::string TWO_HD_LINE =
    "A 2HD image: a P31 image holds 2D and 2DD disks; read as 2D, so only cylinders 0 to 39 and sectors 1 to 16 of "
    "256 bytes reach the P31 image.";

// Rows for ORVENEL, each a 2D image unless the row says otherwise, mostly with one track changed.
// The byte counts left behind are data bytes. Sectors longer than 256 count only their bytes past
// 256, so three of 512 bytes give 768. Sectors numbered 17 to 26 count whole: 10 × 256 = 2,560.
const ImageCase D88_CASES[] = {
    {"regular 2D", [] { return RegularImage().Image(); }, "",
     {"D88 image of 348,848 bytes, media type 0x00: 2D, so P31 track t is track t (cylinders 0 to 39, both heads).",
      "Tracks present: 80 (tracks 0-79).", "Tracks 0-79: 16 sectors, numbered 1-16, 256 bytes each.",
      "Kept: 1,280 sectors in 80 P31 tracks."}},
    {"2DD, both heads", [] { return RegularImage(0x10, 160).Image(); }, "Left behind: 80 head-1 tracks.",
     {"Tracks 0-159: 16 sectors, numbered 1-16, 256 bytes each.", "Kept: 1,280 sectors in 80 P31 tracks."}},
    {"2DD, both heads of 82 cylinders", [] { return RegularImage(0x10, 164).Image(); },
     "Left behind: 80 head-1 tracks and 4 tracks beyond cylinder 79."},
    {"2DD, head 0 only", [] { return RegularImage(0x10, 160).SetOffset(159, 0).Image(); },
     "Left behind: 79 head-1 tracks."},
    {"2D, 42 cylinders", [] { return RegularImage(0x00, 84).Image(); }, "Left behind: 4 tracks beyond cylinder 39."},
    {"media 0x20 with one track beyond cylinder 39",
     [] { return RegularImage(0x20, 80).Track(100, RegularTrack(100)).Image(); },
     TWO_HD_LINE + "\nLeft behind: 1 track beyond cylinder 39."},
    {"3 sectors of 512 bytes",
     [] {
         // Records 0 to 2 of track 3, sectors 1 to 3, get 512 data bytes each, while the track
         // keeps all 16 records.
         auto track = RegularTrack(3);
         for (int k = 0; k < 3; ++k) {
             track[static_cast<size_t>(k)].data = SectorData(3, static_cast<uint32_t>(k + 1), 512);
         }
         return RegularExcept(3, track).Image();
     },
     "Left behind: 3 sectors longer than 256 bytes (768 bytes).",
     {"Track 3 (cylinder 1, head 1): 16 sectors, numbered 1-16, 256 to 512 bytes; 3 longer than 256 bytes."}},
    {"2DD, 9 sectors of 512 bytes",
     [] {
         // Only the even, head-0 tracks exist, each of 9 sectors of 512 bytes. That makes 80 × 9 =
         // 720 sectors, each leaving 256 bytes, 184,320 in all, and the absent odd tracks draw no
         // head-1 line.
         D88Builder builder(0x10);
         for (size_t index = 0; index < 160; index += 2) {
             builder.Track(index, SectorsNumbered(static_cast<uint32_t>(index), Range(1, 9), 9, 512));
         }
         return builder.Image();
     },
     "Left behind: 720 sectors longer than 256 bytes (184,320 bytes).",
     {"Tracks present: 80 (even tracks 0-158).",
      "Even tracks 0-158: 9 sectors, numbered 1-9, 512 bytes each; 9 longer than 256 bytes.",
      "Kept: 720 sectors in 80 P31 tracks."}},
    {"numbered 0 to 15", [] { return RegularExcept(3, SectorsNumbered(3, Range(0, 15), 16)).Image(); },
     "Left behind: 1 sector numbered outside 1 to 16 (256 bytes).",
     {"Track 3 (cylinder 1, head 1): 16 sectors, numbered 0-15, 256 bytes each; 1 numbered outside 1 to 16."}},
    {"26 sectors", [] { return RegularExcept(3, SectorsNumbered(3, Range(1, 26), 26)).Image(); },
     "Left behind: 10 sectors numbered outside 1 to 16 (2,560 bytes)."},
    {"sector 6 missing: nothing left behind",
     [] { return RegularExcept(3, SectorsNumbered(3, Without(Range(1, 16), 6), 16)).Image(); }, "",
     {"Track 3 (cylinder 1, head 1): 15 sectors, numbered 1-5, 7-16, 256 bytes each; missing 6.",
      "Kept: 1,279 sectors in 80 P31 tracks."}},
    {"number 3 twice",
     [] {
         // Seventeen records, each counting 17: sectors 1 to 16, plus a 100-byte second sector 3
         // inserted at index 8, after the first 3. The later copy is the duplicate, and its 100
         // bytes are what the notice counts.
         auto track = SectorsNumbered(3, Range(1, 16), 17);
         track.insert(track.begin() + 8, SectorSpec{3, 17, Bytes(100, 0xA5)});
         return RegularExcept(3, track).Image();
     },
     "Left behind: 1 duplicate sector (100 bytes).",
     {"Track 3 (cylinder 1, head 1): 17 sectors, numbered 1-16, 100 to 256 bytes; 1 duplicate of 3."}},
    {"16 sectors, count 8", [] { return RegularExcept(3, SectorsNumbered(3, Range(1, 16), 8)).Image(); },
     "Left behind: 8 sectors beyond their track's sector count (2,048 bytes).",
     {"Track 3 (cylinder 1, head 1): 16 sectors, numbered 1-16, 256 bytes each; 8 beyond the first record's "
      "count of 8."}},
    {"a number above the count",
     [] {
         // Sectors 1 to 9 and 12 with a count of 10: ten records, none beyond the count by
         // position. Yet 12 is above the count, so it is left behind, and the track keeps 9: 79 ×
         // 16 + 9 = 1,273.
         std::vector<int> ids = Range(1, 9);
         ids.push_back(12);
         return RegularExcept(3, SectorsNumbered(3, ids, 10)).Image();
     },
     "Left behind: 1 sector beyond its track's sector count (256 bytes).",
     {"Track 3 (cylinder 1, head 1): 10 sectors, numbered 1-9, 12, 256 bytes each; 1 beyond the first record's "
      "count of 10.",
      "Kept: 1,273 sectors in 80 P31 tracks."}},
    {"a track of one sector", [] { return RegularExcept(3, SectorsNumbered(3, {1}, 1)).Image(); }, "",
     {"Track 3 (cylinder 1, head 1): 1 sector, numbered 1, 256 bytes.", "Kept: 1,265 sectors in 80 P31 tracks."}},
    {"first record counts 16, the others 4",
     [] {
         // Only the first record's count is read. Here it is 16, so all 16 records fit though
         // records 2 to 16 claim 4, and no notice is expected.
         auto track = SectorsNumbered(3, Range(1, 16), 4);
         track[0].sectorCount = 16;
         return RegularExcept(3, track).Image();
     },
     ""},
    {"first record counts 8, the others 16",
     [] {
         // The reverse: the first record's 8 wins, so the 8 records after it are left behind, 8 ×
         // 256 = 2,048 bytes.
         auto track = SectorsNumbered(3, Range(1, 16), 16);
         track[0].sectorCount = 8;
         return RegularExcept(3, track).Image();
     },
     "Left behind: 8 sectors beyond their track's sector count (2,048 bytes)."},
    {"zero padding after track 0",
     [] {
         // 4,096 zero bytes lie between track 0 and track 1, where no entry points; the empty
         // notice shows that such bytes are not reported.
         D88Builder builder;
         builder.Track(0, RegularTrack(0)).Append(Bytes(4096, 0));
         for (size_t index = 1; index < 80; ++index) {
             builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
         }
         return builder.Image();
     },
     ""},
    {"a track's records past its count, then another track's left without an entry",
     [] {
         // Track 3 counts 12 of its 16 records. Track 100's bytes are appended, then its entry is
         // zeroed. Only the 4 records past the count (1,024 bytes) are reported, not the track
         // without an entry.
         D88Builder builder = RegularExcept(3, SectorsNumbered(3, Range(1, 16), 12));
         return builder.Track(100, RegularTrack(100)).SetOffset(100, 0).Image();
     },
     "Left behind: 4 sectors beyond their track's sector count (1,024 bytes)."},
    {"128-byte sectors", [] { return RegularExcept(3, SectorsNumbered(3, Range(1, 16), 16, 128)).Image(); },
     "Padded with zeros: 16 sectors shorter than 256 bytes."},
    {"file cut inside the last sector's data", [] { return RegularImage().CutTo(688 + 80 * 4352 - 56).Image(); },
     "Cut short by the end of the file: 1 sector.",
     {"Track 79 (cylinder 39, head 1): 16 sectors, numbered 1-16, 256 bytes each; cut short by the end of the file."}},
    {"file cut inside a record", [] { return RegularImage().CutTo(688 + 79 * 4352 + 9 * 272 + 5).Image(); },
     "Missing: 6 sectors past the end of the file (346,949 bytes, as its header says).\n"
     "Cut short by the end of the file: 1 sector.",
     {"Track 79 (cylinder 39, head 1): 9 sectors, numbered 1-9, 256 bytes each; cut short by the end of the file."}},
    {"two P31 tracks share a track with a sector 0",
     [] {
         // Track 0 holds sectors 0 to 16 with a count of 17, and entry 1 is pointed at it too. The
         // extra sector 0 is reported once, although two P31 tracks read the same track.
         D88Builder builder = RegularExcept(0, SectorsNumbered(0, Range(0, 16), 17));
         return builder.SetOffset(1, builder.Offset(0)).Image();
     },
     "Left behind: 1 sector numbered outside 1 to 16 (256 bytes)."},
    {"tracks beyond cylinder 39 that name used tracks",
     [] {
         // Entries 80 to 163 take the offsets of entries 0 to 83. Entries 160 and above thus copy
         // offsets already set to tracks 0 to 3, so every entry leads to a track the conversion
         // reads anyway, and no notice is expected.
         D88Builder builder = RegularImage();
         for (size_t index = 80; index < 164; ++index) {
             builder.SetOffset(index, builder.Offset(index - 80));
         }
         return builder.Image();
     },
     ""},
    {"tracks beyond cylinder 39 that hold no record",
     [] {
         // Entry 80 points at the end of the file and entry 81 at 15 bytes before it, too few for
         // a 16-byte record header. Neither holds a record, so nothing beyond cylinder 39 is
         // reported.
         D88Builder builder = RegularImage();
         builder.SetOffset(80, static_cast<uint32_t>(builder.Size()));
         builder.SetOffset(81, static_cast<uint32_t>(builder.Size()) - 15);
         return builder.Image();
     },
     ""},
    {"every kind at once", EveryKindOfTrouble,
     "Left behind: 1 head-1 track, 1 track beyond cylinder 79, 1 sector numbered outside 1 to 16 (256 bytes), "
     "1 duplicate sector (200 bytes) and 1 sector longer than 256 bytes (256 bytes). Padded with zeros: 1 sector "
     "shorter than 256 bytes. Cut short by the end of the file: 1 sector.",
     {"Track 0 (cylinder 0, head 0): 18 sectors, numbered 0-16, 100 to 512 bytes; 1 numbered outside 1 to 16; "
      "1 duplicate of 3; 1 shorter than 256 bytes; 1 longer than 256 bytes; cut short by the end of the file.",
      "Kept: 1,280 sectors in 80 P31 tracks."}},
};

// Files that are no D88 image, or barely one; downloads cut short; tables of
// 160 entries; a size field that is wrong on a good image; clean images.
const ImageCase D88_FILE_CASES[] = {
    {"a P31 image of random bytes named .D88", [] { return SeededBytes(655360, 6); },
     "This may not be a D88 image: its media type, 0x4C, is none of D88's; its header gives a size of "
     "2,091,278,362 bytes where the file has 655,360; no track in its track table starts with a sector "
     "record. The P31 image holds only zero bytes.",
     {"Kept: no sector; the P31 image would be 655,360 zero bytes."}},
    {"a P31 image of zero bytes named .D88", [] { return Bytes(655360, 0); },
     "This may not be a D88 image: its header gives a size of 0 bytes where the file has 655,360; its track "
     "table names no track. The P31 image holds only zero bytes.",
     {"Tracks present: none."}},
    {"a BASIC listing named .D88", TextFile,
     "This may not be a D88 image: its header gives a size of 808,520,205 bytes where the file has 5,010; no "
     "track in its track table starts with a sector record. The P31 image holds only zero bytes."},
    {"an empty D88 image: a header alone", [] { return D88Builder().Image(); },
     "This may not be a D88 image: its track table names no track. The P31 image holds only zero bytes."},
    {"a regular image with media type 0x5A",
     [] {
         // Byte 27 is the media type; 0x5A is none of the types D88 knows. The tracks are still
         // read as 2D and all 1,280 sectors are kept, which the info line checks.
         Bytes image = RegularImage().Image();
         image[27] = 0x5A;
         return image;
     },
     "This may not be a D88 image: its media type, 0x5A, is none of D88's. The P31 image may hold nothing of use.",
     {"Kept: 1,280 sectors in 80 P31 tracks."}},
    {"2DD with head-1 tracks only",
     [] {
         // Only odd, head-1 tracks exist. The tracks the conversion reads hold no sector, so the
         // image is suspect and all 80 tracks are left behind.
         D88Builder builder(0x10);
         for (size_t index = 1; index < 160; index += 2) {
             builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
         }
         return builder.Image();
     },
     "This may not be a D88 image: the tracks that the conversion reads hold no sector. The P31 image holds only "
     "zero bytes.\n"
     "Left behind: 80 head-1 tracks."},
    {"a download cut at 200,000 bytes", [] { return CutDownload(200000); },
     "Missing: 34 tracks and 3 sectors past the end of the file (200,000 bytes; its header says 348,848).\n"
     "Cut short by the end of the file: 1 sector.",
     {"Kept: 733 sectors in 46 P31 tracks."}},
    {"a download cut between two tracks", [] { return CutDownload(688 + 10 * 4352); },
     "Missing: 70 tracks past the end of the file (44,208 bytes; its header says 348,848)."},
    {"a 2DD download cut at 300,000 bytes", [] { return CutDownload(300000, 0x10, 160); },
     "Missing: 45 tracks and 3 sectors past the end of the file (300,000 bytes; its header says 697,008).\n"
     "Left behind: 34 head-1 tracks. Cut short by the end of the file: 1 sector.",
     {"Kept: 557 sectors in 35 P31 tracks."}},
    {"a download cut inside the first record", [] { return CutDownload(700); },
     "This may not be a D88 image: its header gives a size of 348,848 bytes where the file has 700; no track "
     "in its track table starts with a sector record. The P31 image holds only zero bytes.\n"
     "Cut short by the end of the file: 1 sector."},
    {"a header, then zero bytes where its tracks should be",
     [] {
         // The header's 80 entries point at the regular offsets, over 80 × 4,352 zero bytes. The
         // notice counts one sector beyond its track's count for each of the 80 entries, with no
         // data bytes.
         D88Builder builder;
         builder.Append(Bytes(80 * 4352, 0));
         for (size_t index = 0; index < 80; ++index) {
             builder.SetOffset(index, static_cast<uint32_t>(688 + index * 4352));
         }
         return builder.Image();
     },
     "This may not be a D88 image: no track in its track table starts with a sector record. The P31 image holds "
     "only zero bytes.\n"
     "Left behind: 80 sectors beyond their track's sector count (0 bytes)."},
    {"an entry that points into the header",
     [] { return RegularImage().SetOffset(100, 16).SetOffset(101, 40).Image(); }, "",
     {"Tracks present: 80 (tracks 0-79)."}},
    {"2D, a table of 160 entries", [] { return WithShortTable(RegularImage().Image()); }, "",
     {"Track table: 160 entries, up to the first track at byte 672.", "Tracks present: 80 (tracks 0-79).",
      "Tracks 0-79: 16 sectors, numbered 1-16, 256 bytes each.", "Kept: 1,280 sectors in 80 P31 tracks."}},
    {"2DD, a table of 160 entries", [] { return WithShortTable(RegularImage(0x10, 160).Image()); },
     "Left behind: 80 head-1 tracks.",
     {"Track table: 160 entries, up to the first track at byte 672.", "Tracks present: 160 (tracks 0-159)."}},
    {"a size field 848 bytes short", [] { return WithSizeField(RegularImage().Image(), 348000); },
     "Size in the header: 348,000 bytes, but the file has 348,848. Common, and harmless on its own: the conversion "
     "follows the track table."},
    {"a size field of 0", [] { return WithSizeField(RegularImage(0x10, 160).Image(), 0); },
     "Size in the header: 0 bytes, but the file has 697,008. Common, and harmless on its own: the conversion "
     "follows the track table.\n"
     "Left behind: 80 head-1 tracks."},
    {"clean 2DD, head 0 only",
     [] {
         // Even tracks only: a 2DD image of head 0 alone draws no head-1 line, since no odd track
         // exists.
         D88Builder builder(0x10);
         for (size_t index = 0; index < 160; index += 2) {
             builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
         }
         return builder.Image();
     },
     ""},
    {"a clean 2HD image read as 2D", [] { return RegularImage(0x20).Image(); }, TWO_HD_LINE,
     {"D88 image of 348,848 bytes, media type 0x20: a 2HD image: a P31 image holds 2D and 2DD disks; read as 2D, "
      "so P31 track t is track t (cylinders 0 to 39, both heads)."}},
    // The edge of the media types that D88 knows: 0x40 (1DD) is the last.
    {"a regular image with media type 0x40", [] { return RegularImage(0x40).Image(); },
     "A 1DD image: a P31 image holds 2D and 2DD disks; read as 2D, so only cylinders 0 to 39 and sectors 1 to 16 "
     "of 256 bytes reach the P31 image."},
    {"a regular image with media type 0x50", [] { return RegularImage(0x50).Image(); },
     "This may not be a D88 image: its media type, 0x50, is none of D88's. The P31 image may hold nothing of use.",
     {"D88 image of 348,848 bytes, media type 0x50: read as 2D, so P31 track t is track t (cylinders 0 to 39, both "
      "heads)."}},
    // Entry 159 points at 672, right behind itself: the table ends there.
    {"a table of 160 entries whose first track is track 159",
     [] {
         D88Builder builder(0x10);
         // Adding track 159 before the others gives it the lowest offset in the file.
         builder.Track(159, RegularTrack(159));
         for (size_t index = 0; index < 159; ++index) {
             builder.Track(index, RegularTrack(static_cast<uint32_t>(index)));
         }
         return WithShortTable(builder.Image());
     },
     "Left behind: 80 head-1 tracks.",
     {"Track table: 160 entries, up to the first track at byte 672.", "Tracks present: 160 (tracks 0-159)."}},
    // Track 5 at byte 16, before its own entry: no track of the table, but
    // the conversion reads it, and --info lists it. Its one record ends in
    // the size field, whose upper half gives it 5 data bytes and a count of 0.
    {"a track that the conversion reads pointing into the header",
     [] { return RegularImage().SetOffset(5, 16).Image(); },
     "Left behind: 1 sector beyond its track's sector count (5 bytes).",
     {"Tracks present: 80 (tracks 0-79).",
      "Track 5 (cylinder 2, head 1): 1 sector, numbered 0, 5 bytes; 1 beyond the first record's count of 0.",
      "Kept: 1,264 sectors in 79 P31 tracks."}},
};

// Sector 3's track with marks set on some of its records: {index, density,
// deleted-data mark, status}.
struct Marks {
    // record is an index into the track's records, not a sector number; the two differ once a
    // record has been inserted.
    size_t record;
    uint8_t density;
    uint8_t deletedMark;
    uint8_t status;
};

// Overwrites the three fields of each listed record; .at() throws std::out_of_range for an index
// past the track.
std::vector<SectorSpec> Marked(std::vector<SectorSpec> track, const std::vector<Marks>& marks) {
    for (const Marks& m : marks) {
        track.at(m.record).density = m.density;
        track.at(m.record).deletedMark = m.deletedMark;
        track.at(m.record).status = m.status;
    }
    return track;
}

// What a P31 slot can't hold of a sector it keeps, and kinds of disk that a
// P31 image can't hold.
const ImageCase D88_MARK_CASES[] = {
    // The mark in its own field, in the status alone, or in both.
    {"deleted-data marks",
     [] {
         // Record 1 carries the mark in both fields, record 4 in the status alone (0x10) and
         // record 8 in the mark field alone. All three are counted, so either field suffices.
         return RegularExcept(3, Marked(RegularTrack(3), {{1, 0, 0x10, 0x10}, {4, 0, 0, 0x10}, {8, 0, 0x10, 0}}))
             .Image();
     },
     "Left behind: the deleted-data marks of 3 sectors.",
     {"Track 3 (cylinder 1, head 1): 16 sectors, numbered 1-16, 256 bytes each; 3 with a deleted-data mark.",
      "Kept: 1,280 sectors in 80 P31 tracks."}},
    {"read-error statuses",
     [] { return RegularExcept(3, Marked(RegularTrack(3), {{0, 0, 0, 0xB0}, {15, 0, 0, 0xA0}})).Image(); },
     "Left behind: the read-error statuses of 2 sectors.",
     {"Track 3 (cylinder 1, head 1): 16 sectors, numbered 1-16, 256 bytes each; 2 with a read-error status."}},
    {"one sector with a deleted-data mark and an error",
     [] { return RegularExcept(3, Marked(RegularTrack(3), {{6, 0, 0x10, 0xF0}})).Image(); },
     "Left behind: the deleted-data mark of 1 sector and the read-error status of 1 sector."},
    {"a single-density track 0",
     [] {
         // All 16 records of track 0 get density 0x40, which the notice reports as single density.
         std::vector<Marks> marks;
         for (size_t record = 0; record < 16; ++record) {
             marks.push_back({record, 0x40, 0, 0});
         }
         return RegularExcept(0, Marked(RegularTrack(0), marks)).Image();
     },
     "Left behind: the single density of 16 sectors.",
     {"Track 0 (cylinder 0, head 0): 16 sectors, numbered 1-16, 256 bytes each; 16 in single density."}},
    // Sector 0, a second 4 and a 17th record beyond the count fill no slot:
    // their marks are not counted, the records themselves are; sector 1's is.
    {"marks on sectors that are not kept",
     [] {
         // The insert shifts the later records by one, so index 5 is the second 4, and index 17 is
         // the 18th of 18 records against a count of 17.
         auto track = SectorsNumbered(3, Range(0, 16), 17);
         track.insert(track.begin() + 5, SectorSpec{4, 17, Bytes(256, 0xE5)});
         return RegularExcept(3, Marked(track, {{0, 0x40, 0x10, 0xB0}, {1, 0, 0x10, 0}, {5, 0x40, 0x10, 0xB0},
                                                {17, 0x40, 0x10, 0xB0}}))
             .Image();
     },
     "Left behind: 1 sector numbered outside 1 to 16 (256 bytes), 1 sector beyond its track's sector count "
     "(256 bytes), 1 duplicate sector (256 bytes) and the deleted-data mark of 1 sector."},
    {"every mark at once, after the other counts",
     [] {
         // Seventeen sectors with a count of 16 put sector 17 beyond the count. Records 0, 1 and 2
         // carry single density, a deleted-data mark and an error status. The notice orders the
         // marks deleted-data, read-error, single density, not by record.
         auto track = Marked(SectorsNumbered(3, Range(1, 17), 16), {{0, 0x40, 0, 0}, {1, 0, 0x10, 0}, {2, 0, 0, 0xB0}});
         return RegularExcept(3, track).Image();
     },
     "Left behind: 1 sector beyond its track's sector count (256 bytes), the deleted-data mark of 1 sector, the "
     "read-error status of 1 sector and the single density of 1 sector."},
    // 77 cylinders of 26 sectors: only sectors 1 to 16 of cylinders 0 to 39.
    {"a 2HD image of 77 cylinders",
     [] { return RegularImage(0x20, 154, 26).Image(); },
     TWO_HD_LINE + "\nLeft behind: 74 tracks beyond cylinder 39 and 800 sectors numbered outside 1 to 16 "
                   "(204,800 bytes).",
     {"D88 image of 1,089,776 bytes, media type 0x20: a 2HD image: a P31 image holds 2D and 2DD disks; read as 2D, "
      "so P31 track t is track t (cylinders 0 to 39, both heads).",
      "Kept: 1,280 sectors in 80 P31 tracks."}},
    {"a 1D image whose size field is wrong",
     [] { return WithSizeField(RegularImage(0x30, 40).Image(), 0); },
     "A 1D image: a P31 image holds 2D and 2DD disks; read as 2D, so only cylinders 0 to 39 and sectors 1 to 16 of "
     "256 bytes reach the P31 image.\n"
     "Size in the header: 0 bytes, but the file has 174,768. Common, and harmless on its own: the conversion "
     "follows the track table."},
};

TEST(LeftBehind, D88MarksAndKinds) {
    // O_CREATED is the outcome line ORVENEL must print on standard output for each row.
    for (const ImageCase& c : D88_MARK_CASES) {
        CheckCase(c, ORVENEL, "GAME.D88", "Orvenel", O_CREATED);
    }
}

TEST(Warnings, D88Files) {
    // These rows describe whole files: suspect headers, downloads cut short, tables of 160 entries
    // and wrong size fields.
    for (const ImageCase& c : D88_FILE_CASES) {
        CheckCase(c, ORVENEL, "GAME.D88", "Orvenel", O_CREATED);
    }
}

TEST(LeftBehind, D88Images) {
    // O_CREATED is the outcome line ORVENEL must print on standard output for each row.
    for (const ImageCase& c : D88_CASES) {
        CheckCase(c, ORVENEL, "GAME.D88", "Orvenel", O_CREATED);
    }
}

// A P31 image with data only where a D88 image carries it.
Bytes CarriedOnly() {
    // Seeded random bytes kept only where a D88 image carries them. The base image thus draws no
    // notice, and a row that changes one byte shows what that byte alone draws.
    return EvenTrackDataOnly(SeededBytes(655360, 5));
}

Bytes With(Bytes image, size_t offset, uint8_t value) {
    // P31 offsets are track × 8,192 + slot × 512 + byte. So 79 × 8,192 + 8,191 is the file's last
    // byte, in the second half of odd track 79's last slot, and 256 is the first byte of slot 0's
    // second half.
    image[offset] = value;
    return image;
}

Bytes Longer(Bytes image, size_t extra, uint8_t value = 0) {
    // Appends extra bytes of value, making an image longer than 655,360.
    image.resize(image.size() + extra, value);
    return image;
}

// A P31 image is 80 tracks of 8,192 bytes, each of 16 slots of 512. Only the first 256 bytes of
// each even track's slots are carried: 40 tracks, 640 slots. Random bytes therefore leave 40 odd
// tracks and all 640 second halves.
const ImageCase P31_CASES[] = {
    {"data only in the first halves of the even tracks", CarriedOnly, "",
     {"P31 image of 655,360 bytes.", "Odd tracks holding data: none.",
      "Even tracks whose slots hold data in their second half: none."}},
    {"one byte in an odd track's last second half", [] { return With(CarriedOnly(), 79 * 8192 + 8191, 1); },
     "Left behind: 1 odd track.", {"Odd tracks holding data: 1 (track 79)."}},
    {"one byte in an odd track's first half", [] { return With(CarriedOnly(), 8192, 0x80); },
     "Left behind: 1 odd track."},
    {"first byte of a second half", [] { return With(CarriedOnly(), 256, 0xFF); },
     "Left behind: the second half of 1 slot.",
     {"Even tracks whose slots hold data in their second half: 1 slot of 1 (track 0)."}},
    {"last byte of the last even track's second half", [] { return With(CarriedOnly(), 78 * 8192 + 8191, 7); },
     "Left behind: the second half of 1 slot."},
    {"last byte of a first half", [] { return With(CarriedOnly(), 255, 7); }, ""},
    {"random bytes", [] { return SeededBytes(655360, 6); },
     "Left behind: 40 odd tracks and the second halves of 640 slots.",
     {"Odd tracks holding data: 40 (tracks 1-79).",
      "Even tracks whose slots hold data in their second half: 640 slots of 40 (tracks 0-78)."}},
    {"one zero byte more", [] { return Longer(CarriedOnly(), 1); },
     "Long: 655,361 bytes, 1 more than a P31 image: the D88 image is made of the first 655,360, and the rest is not "
     "read.\n"
     "Left behind: 1 byte past the first 655,360.",
     {"P31 image of 655,361 bytes: a whole image and 1 byte more."}},
    {"10,000 bytes more", [] { return Longer(CarriedOnly(), 10000, 0xE5); },
     "Long: 665,360 bytes, 10,000 more than a P31 image: the D88 image is made of the first 655,360, and the rest "
     "is not read.\n"
     "Left behind: 10,000 bytes past the first 655,360."},
    {"short",
     [] {
         // 1,000 bytes hold all of slot 0 (bytes 0 to 511) and the first half of slot 1 (512 to
         // 767), so cylinder 0 breaks off after sector 2. Bytes 768 to 999 belong to slot 1's
         // second half, and nothing of slot 2 remains.
         Bytes image = CarriedOnly();
         image.resize(1000);
         return image;
     },
     "Short: 1,000 bytes, 654,360 fewer than a P31 image: in the D88 image, cylinder 0 breaks off after sector 2 and "
     "cylinders 1 to 39 are blank.",
     {"P31 image of 1,000 bytes, 654,360 short of a whole image: the rest is taken as zero bytes."}},
    {"short, ending inside an odd track", [] { return SeededBytes(8192 + 100, 8); },
     "Short: 8,292 bytes, 647,068 fewer than a P31 image: in the D88 image, cylinders 1 to 39 are blank.\n"
     "Left behind: 1 odd track and the second halves of 16 slots."},
    {"empty", [] { return Bytes(); }, "Short: 0 bytes, 655,360 fewer than a P31 image: the D88 image is blank.",
     {"P31 image of 0 bytes, 655,360 short of a whole image: the rest is taken as zero bytes."}},
    {"everything at once", [] { return Longer(SeededBytes(655360, 6), 3, 1); },
     "Long: 655,363 bytes, 3 more than a P31 image: the D88 image is made of the first 655,360, and the rest is not "
     "read.\n"
     "Left behind: 40 odd tracks, the second halves of 640 slots and 3 bytes past the first 655,360."},
};

Bytes CutTo(Bytes image, size_t length) {
    // A copy cut to length, for P31 inputs that end early.
    image.resize(length);
    return image;
}

// What velquor tells of an input that is not a whole P31 image, or not one at
// all. Cylinder c of the D88 image holds the first halves of the slots of P31
// track 2c, bytes c x 16,384 to c x 16,384 + 7,935.
const ImageCase P31_INPUT_CASES[] = {
    {"a 6-byte text file", [] { return Bytes{'H', 'E', 'L', 'L', 'O', '\n'}; },
     "Short: 6 bytes, 655,354 fewer than a P31 image: in the D88 image, cylinder 0 breaks off in sector 1 and "
     "cylinders 1 to 39 are blank.",
     {"P31 image of 6 bytes, 655,354 short of a whole image: the rest is taken as zero bytes."}},
    // 1,696 bytes into cylinder 6: sectors 1 to 3 whole, 160 bytes of sector 4.
    {"cut to 100,000 bytes", [] { return CutTo(CarriedOnly(), 100000); },
     "Short: 100,000 bytes, 555,360 fewer than a P31 image: in the D88 image, cylinder 6 breaks off in sector 4 and "
     "cylinders 7 to 39 are blank."},
    // Up to the end of sector 4's filler half: sector 5 has none of its bytes.
    {"cut after the fourth slot of cylinder 6", [] { return CutTo(CarriedOnly(), 6 * 16384 + 4 * 512); },
     "Short: 100,352 bytes, 555,008 fewer than a P31 image: in the D88 image, cylinder 6 breaks off after sector 4 "
     "and cylinders 7 to 39 are blank."},
    // Sector 1's data half whole, its filler half not begun.
    {"cut after the first data half of cylinder 6", [] { return CutTo(CarriedOnly(), 6 * 16384 + 256); },
     "Short: 98,560 bytes, 556,800 fewer than a P31 image: in the D88 image, cylinder 6 breaks off after sector 1 "
     "and cylinders 7 to 39 are blank."},
    {"cut at the end of an even track", [] { return CutTo(CarriedOnly(), 6 * 16384 + 8192); },
     "Short: 106,496 bytes, 548,864 fewer than a P31 image: in the D88 image, cylinders 7 to 39 are blank."},
    {"cut where cylinder 39 begins", [] { return CutTo(CarriedOnly(), 39 * 16384); },
     "Short: 638,976 bytes, 16,384 fewer than a P31 image: in the D88 image, cylinder 39 is blank."},
    {"cut 100 bytes into cylinder 39", [] { return CutTo(CarriedOnly(), 39 * 16384 + 100); },
     "Short: 639,076 bytes, 16,284 fewer than a P31 image: in the D88 image, cylinder 39 breaks off in sector 1."},
    {"one byte short", [] { return CutTo(CarriedOnly(), 655359); },
     "Short: 655,359 bytes, 1 fewer than a P31 image; the D88 image holds none of the bytes it lacks, and is whole."},
    {"a blank disk", [] { return Bytes(655360, 0); },
     "Blank disk: the P31 image holds only zero bytes, and so does every sector of the D88 image."},
    {"a short blank disk", [] { return Bytes(1000, 0); },
     "Short: 1,000 bytes, 654,360 fewer than a P31 image: in the D88 image, cylinder 0 breaks off after sector 2 and "
     "cylinders 1 to 39 are blank.\n"
     "Blank disk: the P31 image holds only zero bytes, and so does every sector of the D88 image."},
    // 348,848 bytes: 4,784 into cylinder 21, whose sector 10 starts at 4,608.
    {"a D88 image named .P31", [] { return RegularImage().Image(); },
     "This may not be a P31 image: it starts with a D88 header that gives the file's own length, 348,848 bytes, and "
     "a first track behind the header, at byte 688. The D88 image may hold nothing of use.\n"
     "Short: 348,848 bytes, 306,512 fewer than a P31 image: in the D88 image, cylinder 21 breaks off in sector 10 "
     "and cylinders 22 to 39 are blank.\n"
     "Left behind: 21 odd tracks and the second halves of 345 slots."},
    {"a D88 image whose size field is one byte more", [] { return WithSizeField(RegularImage().Image(), 348849); },
     "Short: 348,848 bytes, 306,512 fewer than a P31 image: in the D88 image, cylinder 21 breaks off in sector 10 "
     "and cylinders 22 to 39 are blank.\n"
     "Left behind: 21 odd tracks and the second halves of 345 slots."},
    {"a 2DD image with a table of 160 entries named .P31",
     [] { return WithShortTable(RegularImage(0x10, 160).Image()); },
     "This may not be a P31 image: it starts with a D88 header that gives the file's own length, 696,992 bytes, and "
     "a first track behind the header, at byte 672. The D88 image may hold nothing of use.\n"
     "Long: 696,992 bytes, 41,632 more than a P31 image: the D88 image is made of the first 655,360, and the rest "
     "is not read.\n"
     "Left behind: 40 odd tracks, the second halves of 640 slots and 41,632 bytes past the first 655,360."},
};

TEST(Warnings, P31Inputs) {
    // In these rows, a regular 348,848-byte D88 file read as P31 covers even tracks 0 to 40 whole,
    // 21 × 16 = 336 slots. It also reaches 4,784 bytes into cylinder 21, whose slots 0 to 8 have
    // second halves ending by 4,608, giving 345 slots, and it covers odd tracks 1 to 41, 21 of
    // them. Only a size field equal to the file's length draws the "may not be a P31 image" line:
    // one byte more, and it is gone.
    for (const ImageCase& c : P31_INPUT_CASES) {
        CheckCase(c, VELQUOR, "GAME.P31", "Mandrast", V_CREATED);
    }
}

TEST(LeftBehind, P31Images) {
    // Every row runs through VELQUOR with input GAME.P31; V_CREATED is its outcome line.
    for (const ImageCase& c : P31_CASES) {
        CheckCase(c, VELQUOR, "GAME.P31", "Mandrast", V_CREATED);
    }
}

TEST(Info, WholeDescriptions) {
    ScratchFolder folder;
    // Entry 7 is zeroed, so tracks 0-6 and 8-159 are present, 159 in all. Only 79 head-1 tracks
    // remain to be left behind, while the head-0 tracks keep all 1,280 sectors. The whole standard
    // output is compared, from the disk line to the last line.
    WriteFileBytes(folder / "DISK.D88", RegularImage(0x10, 160).SetOffset(7, 0).Image());
    ProgramRun d88 = RunProgram(ORVENEL, {"--info", "DISK.D88"}, {folder.path()});
    EXPECT_EQ(d88.standardOutput,
              "Disk 1 of 1: no name, not write-protected.\n"
              "D88 image of 697,008 bytes, media type 0x10: 2DD, so P31 track t is track 2t (cylinders 0 to 79, "
              "head 0).\n"
              "Tracks present: 159 (tracks 0-6, 8-159).\n"
              "Tracks 0-6, 8-159: 16 sectors, numbered 1-16, 256 bytes each.\n"
              "Kept: 1,280 sectors in 80 P31 tracks.\n"
              "Left behind: 79 head-1 tracks.\n");

    WriteFileBytes(folder / "DISK.P31", Longer(SeededBytes(655360, 6), 3, 1));
    // A random image with 3 bytes of value 1 appended: the description ends in its "Left behind"
    // line, so no "Nothing is left behind." follows.
    ProgramRun p31 = RunProgram(VELQUOR, {"--info", "DISK.P31"}, {folder.path()});
    EXPECT_EQ(p31.standardOutput,
              "P31 image of 655,363 bytes: a whole image and 3 bytes more.\n"
              "Odd tracks holding data: 40 (tracks 1-79).\n"
              "Even tracks whose slots hold data in their second half: 640 slots of 40 (tracks 0-78).\n"
              "Kept: the first 256 bytes of the 640 slots of the 40 even tracks, as cylinders 0 to 39 of the D88 "
              "image.\n"
              "Long: 655,363 bytes, 3 more than a P31 image: the D88 image is made of the first 655,360, and the "
              "rest is not read.\n"
              "Left behind: 40 odd tracks, the second halves of 640 slots and 3 bytes past the first 655,360.\n");
}

// The P31 image that the 2DD mapping makes of a regular image: P31 track t
// holds D88 track 2t.
Bytes Regular2DDAsP31() {
    P31Expectation expected;
    for (size_t track = 0; track < 80; ++track) {
        // P31 track t is expected to hold what RegularTrack gives for D88 track 2t, the 2DD
        // mapping.
        expected.RegularTrack(track, static_cast<uint32_t>(2 * track));
    }
    return expected.Image();
}

// A table of 160 entries gives the same P31 image as the same disk with a
// table of 164: its last four entries, the first record's bytes, lie beyond
// every track that either mapping reads (0-79 on 2D, 0-158 on 2DD).
TEST(Conversion, ATableOf160EntriesGivesTheSameImage) {
    const struct {
        uint8_t mediaType;
        size_t tracks;
        Bytes expected;
    } cases[] = {{0x00, 80, RegularP31().Image()}, {0x10, 160, Regular2DDAsP31()}};
    // Both files share one folder, so their outputs, LONG.P31 and SHORT.P31, are compared byte for
    // byte; each ASSERT stops the test when a run fails to report creating its image.
    for (const auto& c : cases) {
        ScratchFolder folder;
        Bytes whole = RegularImage(c.mediaType, c.tracks).Image();
        WriteFileBytes(folder / "LONG.D88", whole);
        WriteFileBytes(folder / "SHORT.D88", WithShortTable(whole));
        ASSERT_EQ(RunProgram(ORVENEL, {"LONG.D88"}, {folder.path()}).standardOutput, O_CREATED);
        ASSERT_EQ(RunProgram(ORVENEL, {"SHORT.D88"}, {folder.path()}).standardOutput, O_CREATED);
        EXPECT_EQ(ReadFileBytes(folder / "SHORT.P31"), c.expected) << int(c.mediaType);
        EXPECT_EQ(ReadFileBytes(folder / "SHORT.P31"), ReadFileBytes(folder / "LONG.P31")) << int(c.mediaType);
    }
}

// A device or a FIFO has no length to measure: --info says what was read.
TEST(Info, DevicesAndFifosByTheBytesRead) {
    ScratchFolder folder;
    const std::string endless = "P31 image of a length that can't be measured; 655,360 bytes read.";
    // Each device part runs only where the device exists. An endless input is read for one whole
    // image, 655,360 bytes, which --info reports in place of a length.
    if (fs::exists("/dev/zero")) {
        fs::create_symlink("/dev/zero", folder / "ZERO.P31");
        ProgramRun run = RunProgram(VELQUOR, {"--info", "ZERO.P31"}, {folder.path()});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.standardOutput,
                  endless + "\nOdd tracks holding data: none.\n"
                            "Even tracks whose slots hold data in their second half: none.\n"
                            "Kept: the first 256 bytes of the 640 slots of the 40 even tracks, as cylinders 0 to 39 "
                            "of the D88 image.\n"
                            "Blank disk: the P31 image holds only zero bytes, and so does every sector of the D88 "
                            "image.\n"
                            "Nothing is left behind.\n");
    }
    if (fs::exists("/dev/urandom")) {
        fs::create_symlink("/dev/urandom", folder / "RANDOM.P31");
        ProgramRun run = RunProgram(VELQUOR, {"--info", "RANDOM.P31"}, {folder.path()});
        EXPECT_EQ(run.exitStatus, 0);
        // Only the first and last lines are checked, since the lines between depend on the random
        // bytes read.
        std::vector<std::string> lines = LinesOf(run.standardOutput);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), endless);
        EXPECT_EQ(lines.back(), "Left behind: 40 odd tracks and the second halves of 640 slots.");
    }

    // A FIFO that ends before a whole image is as long as what came through.
    ASSERT_EQ(mkfifo((folder / "PIPE.P31").c_str(), 0600), 0);
    // Opening the FIFO for writing blocks until the program opens it for reading. The stream
    // closes when the lambda ends, so the reader sees end of file after 1,000 bytes. The thread
    // captures folder by reference, and it is joined before folder goes out of scope.
    std::thread writer([&folder] {
        std::ofstream pipe(folder / "PIPE.P31", std::ios::binary);
        Bytes bytes = CarriedOnly();
        pipe.write(reinterpret_cast<const char*>(bytes.data()), 1000);
    });
    ProgramRun run = RunProgram(VELQUOR, {"--info", "PIPE.P31"}, {folder.path()});
    // Joined only after the run, because the run is what opens the reading end the writer waits
    // for.
    writer.join();
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<std::string> lines = LinesOf(run.standardOutput);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "P31 image of 1,000 bytes, 654,360 short of a whole image: the rest is taken as zero bytes.");
}

TEST(Info, FailuresAreTheConversionsMessages) {
    ScratchFolder folder;
    // 683 bytes, five short of the 688-byte header: opening fails with the length message rather
    // than any image analysis.
    WriteFileBytes(folder / "SHORT.D88", Bytes(683, 0));
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 1));
    // A folder named FOLDER.P31 makes opening fail as a folder. GAME.P31 given to ORVENEL and
    // GAME.D88 given to VELQUOR are refused by their extensions.
    fs::create_directory(folder / "FOLDER.P31");
    const struct {
        const std::string& program;
        const char* file;
        const char* message;
    } cases[] = {
        {ORVENEL, "MISSING.D88", "Orvenel: Can't open the D88 file.\nOrvenel: There is no such file or folder.\n"},
        {ORVENEL, "SHORT.D88",
         "Orvenel: Can't open the D88 file.\nOrvenel: The D88 file is 683 bytes, shorter than its 688-byte header.\n"},
        {ORVENEL, "GAME.P31", "Orvenel: Drop .D88 file.\n"},
        {VELQUOR, "MISSING.P31", "Mandrast: Can't open the P31 file.\nMandrast: There is no such file or folder.\n"},
        {VELQUOR, "FOLDER.P31", "Mandrast: Can't open the P31 file.\nMandrast: That is a folder, not a file.\n"},
        {VELQUOR, "GAME.D88", "Mandrast: Drop .P31 file.\n"},
    };
    // The listing taken before the runs is compared after all six, so no failing --info may create
    // or remove a file.
    auto before = ListingOf(folder.path());
    for (const auto& c : cases) {
        ProgramRun run = RunProgram(c.program, {"--info", c.file}, {folder.path()});
        EXPECT_EQ(run.exitStatus, 1) << c.file;
        EXPECT_EQ(run.standardOutput, "") << c.file;
        EXPECT_EQ(run.standardError, c.message) << c.file;
    }
    EXPECT_EQ(ListingOf(folder.path()), before);

    // Reading a process's memory from offset 0 fails with an I/O error.
    if (fs::exists("/proc/self/mem")) {
        fs::create_symlink("/proc/self/mem", folder / "MEMORY.P31");
        ProgramRun run = RunProgram(VELQUOR, {"--info", "MEMORY.P31"}, {folder.path()});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardOutput, "");
        EXPECT_EQ(run.standardError, "Mandrast: Can't read the P31 file.\n");
    }
}

// Runs the program with its standard output and error on the files given
// (a file of the folder, "/dev/full", or "" for closed) and returns its exit
// status, -1 when it did not exit.
int RunWithStandardStreams(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& folder, const std::string& output, const std::string& error) {
    // argv[0] is the program's path. argv points into owned, which lives past execv, and ends with
    // the nullptr that execv requires.
    std::vector<std::string> owned = arguments;
    owned.insert(owned.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : owned) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // A failing child ends with _exit(127), so it runs no atexit handlers and flushes no stream
    // buffers copied from the test process.
    pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(127);
        }
        // Both opened before either is put in place, so that neither takes
        // the number of a stream closed here.
        const std::string* targets[] = {&output, &error};
        int files[2];
        for (int k = 0; k < 2; ++k) {
            // O_APPEND: when both streams name one file, each opened on its own, every write lands
            // at the current end. The file then shows standard output and error in the order they
            // were written, neither overwriting the other.
            files[k] = targets[k]->empty() ? -1 : open(targets[k]->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (!targets[k]->empty() && files[k] < 0) {
                _exit(127);
            }
        }
        for (int k = 0; k < 2; ++k) {
            // An empty target closes descriptor 1 or 2 outright; otherwise dup2 moves the opened
            // file there, k + 1 taking 0 to standard output and 1 to standard error.
            if (files[k] < 0 ? close(k + 1) != 0 : dup2(files[k], k + 1) < 0) {
                _exit(127);
            }
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // -1 stands for a failed fork, a failed wait, or a child that did not exit (a signal).
    // Otherwise the exit status is returned, 127 when the child's setup or execv failed.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(LeftBehind, NoticeComesAfterTheOutcome) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 1));
    // Both streams go to the one file "said", so its content shows the order: the outcome line
    // V_CREATED first, then the notice.
    EXPECT_EQ(RunWithStandardStreams(VELQUOR, {"GAME.P31"}, folder.path(), "said", "said"), 0);
    EXPECT_EQ(ReadText(folder / "said"),
              V_CREATED + "Mandrast: Left behind: 40 odd tracks and the second halves of 640 slots.\n");
}

// A notice that can't be written changes nothing: the image stands, the
// outcome was told, and the exit status is 0.
TEST(LeftBehind, NoticeWithStandardErrorClosedOrFull) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 1));
    // "" runs the program with standard error closed, and "/dev/full" with every write to it
    // failing; the second is skipped where the device doesn't exist. Standard output always goes
    // to "said", which therefore ends with V_CREATED twice.
    for (const std::string error : {"", "/dev/full"}) {
        if (!error.empty() && !fs::exists(error)) {
            continue;
        }
        EXPECT_EQ(RunWithStandardStreams(VELQUOR, {"GAME.P31"}, folder.path(), "said", error), 0) << error;
        // 174,768 bytes is the D88 image VELQUOR makes of a whole P31 image: 688 + 40 × 16 × 272.
        EXPECT_EQ(ReadFileBytes(folder / "GAME.D88").size(), 174768u) << error;
        // Removing the image makes the next run create it anew instead of meeting an existing
        // file.
        fs::remove(folder / "GAME.D88");
    }
    EXPECT_EQ(ReadText(folder / "said"), V_CREATED + V_CREATED);
}

TEST(Info, AnUndeliveredDescriptionIsAFailure) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", RegularImage().Image());
    WriteFileBytes(folder / "GAME.P31", SeededBytes(655360, 1));
    // With standard output on /dev/full the description can't be delivered, and both programs must
    // exit 1 without adding anything to standard error.
    EXPECT_EQ(RunWithStandardStreams(ORVENEL, {"--info", "GAME.D88"}, folder.path(), "/dev/full", "said"), 1);
    EXPECT_EQ(RunWithStandardStreams(VELQUOR, {"--info", "GAME.P31"}, folder.path(), "/dev/full", "said"), 1);
    EXPECT_EQ(ReadText(folder / "said"), "") << "nothing more to say";
}

// Several disks in one D88 file. Each disk's image must be the one that its
// own bytes give alone (from its start to the next disk, or to the end of
// the file), as the program converts a file of one disk.
Bytes LoneConversion(const Bytes& disk) {
    // A scratch folder of its own for each call, so a lone disk's output never meets a set's
    // outputs.
    ScratchFolder folder;
    WriteFileBytes(folder / "LONE.D88", disk);
    ProgramRun run = RunProgram(ORVENEL, {"LONE.D88"}, {folder.path()});
    EXPECT_EQ(run.standardOutput, O_CREATED);
    return ReadFileBytes(folder / "LONE.P31");
}

// The outputs of GAME.D88 in disk order: GAME.P31, GAME[2].P31, ...
std::vector<std::string> SetOutputs(size_t disks) {
    // Disk 1 keeps the plain name, and later disks get [n] before the extension: SetOutputs(3)
    // gives GAME.P31, GAME[2].P31 and GAME[3].P31.
    std::vector<std::string> names = {"GAME.P31"};
    for (size_t disk = 2; disk <= disks; ++disk) {
        names.push_back("GAME[" + std::to_string(disk) + "].P31");
    }
    return names;
}

// Converts the file, checks what the run says and that each output is its
// disk's own conversion; starts are where the disks begin.
void CheckSet(const char* name, const Bytes& file, const std::vector<size_t>& starts,
              const std::string& standardError) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", file);
    ProgramRun run = RunProgram(ORVENEL, {"GAME.D88"}, {folder.path()});
    EXPECT_EQ(run.exitStatus, 0) << name;
    EXPECT_EQ(run.standardOutput, O_CREATED) << name;
    // "*" skips the standard error check, for random sets whose notices are not predicted.
    if (standardError != "*") {
        EXPECT_EQ(run.standardError, standardError) << name;
    }
    std::vector<std::string> expected = SetOutputs(starts.size());
    expected.push_back("GAME.D88");
    // Sorted so that it matches the listing: '.' sorts before '[', so GAME.D88 and GAME.P31 come
    // before GAME[2].P31.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(ListingOf(folder.path()), expected) << name;
    for (size_t disk = 0; disk < starts.size(); ++disk) {
        // A disk's bytes run from its start to the next start, and the last disk's bytes to the
        // end of the file, so a tail of padding or text belongs to the last disk's lone
        // conversion.
        size_t end = disk + 1 < starts.size() ? starts[disk + 1] : file.size();
        Bytes own(file.begin() + static_cast<long>(starts[disk]), file.begin() + static_cast<long>(end));
        EXPECT_EQ(ReadFileBytes(folder / SetOutputs(starts.size())[disk]), LoneConversion(own))
            << name << ": disk " << disk + 1;
    }
}

// The common end of every "Size in the header" line.
const std::string SIZE_LINE_END = ". Common, and harmless on its own: the conversion follows the track table.";

// Disk names in Shift-JIS: "ゲーム A" and "ディスク 2".
const std::string GAME_A = "\x83\x51\x81\x5B\x83\x80 A";
const std::string DISK_2 = "\x83\x66\x83\x42\x83\x58\x83\x4E 2";

TEST(DiskSets, EachDiskItsOwnImage) {
    // d1 is disk 1's length, 348,848, where the second disk starts; twoDD is a 2DD disk of 160
    // tracks, which leaves 80 head-1 tracks behind.
    Bytes disk1 = RegularDisk(1).Name(GAME_A).Image();
    Bytes disk2 = RegularDisk(2).Name(DISK_2).WriteProtect(0x10).Image();
    Bytes twoDD = RegularDisk(3, 0x10, 160).Name("SIDE B").Image();
    size_t d1 = disk1.size();
    const struct {
        const char* name;
        Bytes file;
        std::vector<size_t> starts;
        std::string standardError;
    } cases[] = {
        {"two 2D disks", D88Set({disk1, disk2}), {0, d1},
         "Orvenel: Disk 2 (\"ディスク 2\"): written to GAME[2].P31.\n"},
        {"three disks, 2D, 2DD and 2D", D88Set({disk1, twoDD, disk2}), {0, d1, d1 + twoDD.size()},
         "Orvenel: Disk 2 (\"SIDE B\"): written to GAME[2].P31.\n"
         "Orvenel: Disk 2: Left behind: 80 head-1 tracks.\n"
         "Orvenel: Disk 3 (\"ディスク 2\"): written to GAME[3].P31.\n"},
        {"a last disk cut short", CutTo(D88Set({disk1, disk2}), d1 + 200000), {0, d1},
         "Orvenel: Disk 2 (\"ディスク 2\"): written to GAME[2].P31.\n"
         "Orvenel: Disk 2: Missing: 34 tracks and 3 sectors past the end of the file (200,000 bytes of this disk; "
         "its header says 348,848).\n"
         "Orvenel: Disk 2: Cut short by the end of the file: 1 sector.\n"},
        {"two disks, then zero padding", D88Set({disk1, disk2, Bytes(4096, 0)}), {0, d1},
         "Orvenel: Disk 2 (\"ディスク 2\"): written to GAME[2].P31.\n"
         "Orvenel: Disk 2: Size in the header: 348,848 bytes, but the file holds 352,944 from the disk's start" +
             SIZE_LINE_END + "\n"},
        {"one disk, then text", D88Set({disk1, TextFile()}), {0},
         "Orvenel: Size in the header: 348,848 bytes, but the file has 353,858" + SIZE_LINE_END + "\n"},
        {"one disk, then a header cut short", D88Set({disk1, Bytes(disk2.begin(), disk2.begin() + 687)}), {0},
         "Orvenel: Size in the header: 348,848 bytes, but the file has 349,535" + SIZE_LINE_END + "\n"},
        {"a size field of 0: one disk, as always", D88Set({WithSizeField(disk1, 0), disk2}), {0},
         "Orvenel: Size in the header: 0 bytes, but the file has 697,696" + SIZE_LINE_END + "\n"},
        {"a size field past the end", D88Set({WithSizeField(disk1, 800000), disk2}), {0},
         "Orvenel: Size in the header: 800,000 bytes, but the file has 697,696" + SIZE_LINE_END + "\n"},
    };
    // From these rows: zero padding after disk 2 becomes part of it, so its field's 348,848 falls
    // short of the 352,944 bytes from its start. A tail of text, or of a header cut to 687 bytes,
    // stays part of disk 1. A size field of 0, or of 800,000 in a 697,696-byte file, makes the
    // whole file one disk. Only disks from the second get a "written to" line on standard error.
    for (const auto& c : cases) {
        CheckSet(c.name, c.file, c.starts, c.standardError);
    }
    // The first disk's image is the one the file of that disk alone gives, as
    // before: here, the expectation built slot by slot.
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", D88Set({disk1, disk2}));
    // This run's outcome is not checked; the rows above check the same file.
    RunProgram(ORVENEL, {"GAME.D88"}, {folder.path()});
    // The expectation is built slot by slot from tracks 1000 + t, so disk 1's image is also
    // checked against fixed bytes and not only against LoneConversion.
    P31Expectation first;
    for (size_t track = 0; track < 80; ++track) {
        first.RegularTrack(track, static_cast<uint32_t>(1000 + track));
    }
    EXPECT_EQ(ReadFileBytes(folder / "GAME.P31"), first.Image());
}

// Random sets of one to four disks, 2D and 2DD, of random tracks and
// sectors, the last one cut short now and then, a tail of zero bytes or
// text after it now and then.
TEST(DiskSets, RandomSetsAgainstTheirDisksAlone) {
    // The fixed seed 31 makes the 24 rounds the same on every run.
    std::mt19937 random(31);
    for (int round = 0; round < 24; ++round) {
        size_t disks = 1 + random() % 4;
        std::vector<Bytes> parts;
        std::vector<size_t> starts;
        size_t at = 0;
        for (size_t disk = 0; disk < disks; ++disk) {
            bool twoDD = random() % 2 == 0;
            D88Builder builder(twoDD ? 0x10 : 0x00);
            // Up to 164 tracks for 2DD and 84 for 2D, so some disks reach past cylinder 79 or 39.
            size_t tracks = 1 + random() % (twoDD ? 164 : 84);
            for (size_t index = 0; index < tracks; ++index) {
                // About one track in eight gets no entry.
                if (random() % 8 == 0) {
                    continue;  // an absent track
                }
                int sectors = 1 + static_cast<int>(random() % 18);
                size_t size = std::vector<size_t>{128, 256, 512}[random() % 3];
                // With index below 164 and disk below 4, round × 10,000 + disk × 1,000 + index
                // differs for every track of the run, so no two tracks hold the same data.
                builder.Track(index, SectorsNumbered(static_cast<uint32_t>(round * 10000 + disk * 1000 + index),
                                                     Range(1, sectors), static_cast<uint16_t>(sectors), size));
            }
            builder.Name("DISK " + std::to_string(disk + 1));
            starts.push_back(at);
            parts.push_back(builder.Image());
            at += parts.back().size();
        }
        Bytes file = D88Set(parts);
        // Four outcomes at even odds: cut the last disk, add up to 4,999 zero bytes, add the text
        // listing, or leave the file as it is.
        switch (random() % 4) {
            case 0:
                // random() % n gives 0 to n − 1, so the cut keeps the last disk's 688-byte header
                // whole and removes at least one byte of the rest.
                file.resize(starts.back() + 688 + random() % (file.size() - starts.back() - 688));
                break;
            case 1:
                file.resize(file.size() + random() % 5000, 0);
                break;
            case 2: {
                Bytes text = TextFile();
                file.insert(file.end(), text.begin(), text.end());
                break;
            }
            default:
                break;
        }
        CheckSet(("round " + std::to_string(round)).c_str(), file, starts, "*");
    }
}

// A run again on the same file keeps every output and trashes nothing; a
// disk that changed replaces its own image, and only that one, and the old
// image goes to the trash.
TEST(DiskSets, AgainKeepsEveryImageAndTrashesOnlyWhatChanged) {
    ScratchFolder folder;
    ScratchFolder data;  // the runs' one trash
    RunOptions options(folder.path());
    // XDG_DATA_HOME points the programs' trash into data, so trashed images land in
    // data/Trash/files, apart from the conversion folder.
    options.environment = {"XDG_DATA_HOME=" + data.path().string()};
    fs::path trash = data / "Trash" / "files";
    Bytes disk1 = RegularDisk(1).Image();
    WriteFileBytes(folder / "GAME.D88", D88Set({disk1, RegularDisk(2).Image(), RegularDisk(3).Image()}));
    ProgramRun first = RunProgram(ORVENEL, {"GAME.D88"}, options);
    Bytes image2 = ReadFileBytes(folder / "GAME[2].P31");
    // A second run on an unchanged file must report the same and trash nothing.
    ProgramRun again = RunProgram(ORVENEL, {"GAME.D88"}, options);
    EXPECT_EQ(again.standardError, first.standardError);
    EXPECT_EQ(ListingOf(trash), std::vector<std::string>{}) << "an identical run trashed something";

    // Only disk 2 changes, RegularDisk(4) in its place; disks 1 and 3 keep the same bytes.
    WriteFileBytes(folder / "GAME.D88", D88Set({disk1, RegularDisk(4).Image(), RegularDisk(3).Image()}));
    ProgramRun changed = RunProgram(ORVENEL, {"GAME.D88"}, options);
    EXPECT_EQ(changed.exitStatus, 0);
    // Nothing but GAME[2].P31 is in the trash, and it holds disk 2's old image byte for byte.
    ASSERT_EQ(ListingOf(trash), std::vector<std::string>{"GAME[2].P31"}) << changed.standardError;
    EXPECT_EQ(ReadFileBytes(trash / "GAME[2].P31"), image2);
    std::vector<std::string> lines = LinesOf(changed.standardError);
    // Exactly three lines: disk 2's, a line about the trash right after it, and disk 3's, which is
    // reported although disk 3 did not change.
    ASSERT_EQ(lines.size(), 3u) << changed.standardError;
    EXPECT_EQ(lines[0], "Orvenel: Disk 2 (no name): written to GAME[2].P31.");
    EXPECT_NE(lines[1].find("trash"), std::string::npos) << "the line after it says where the old image went";
    EXPECT_EQ(lines[2], "Orvenel: Disk 3 (no name): written to GAME[3].P31.");
    EXPECT_EQ(ListingOf(folder.path()),
              (std::vector<std::string>{"GAME.D88", "GAME.P31", "GAME[2].P31", "GAME[3].P31"}));
}

// A further image that can't be written fails the run; the images written
// before it stand, and the lines say which were written and which not.
TEST(DiskSets, AnImageThatCantBeWrittenFailsTheRun) {
    ScratchFolder folder;
    WriteFileBytes(folder / "GAME.D88", D88Set({RegularDisk(1).Image(), RegularDisk(2).Image(), RegularDisk(3).Image()}));
    // A folder named like disk 3's output makes that image impossible to create.
    fs::create_directory(folder / "GAME[3].P31");
    ProgramRun run = RunProgram(ORVENEL, {"GAME.D88"}, {folder.path()});
    EXPECT_EQ(run.exitStatus, 1);
    // A failed run prints no outcome line. The first error line tells the failure, and the last
    // three give each disk's fate in order.
    EXPECT_EQ(run.standardOutput, "");
    std::vector<std::string> lines = LinesOf(run.standardError);
    ASSERT_GE(lines.size(), 4u) << run.standardError;
    EXPECT_EQ(lines.front(), "Orvenel: Can't create P31 file.");
    std::vector<std::string> last(lines.end() - 3, lines.end());
    EXPECT_EQ(last, (std::vector<std::string>{"Orvenel: Disk 1 (no name): written to GAME.P31.",
                                              "Orvenel: Disk 2 (no name): written to GAME[2].P31.",
                                              "Orvenel: Disk 3 (no name): not written to GAME[3].P31."}));
    EXPECT_EQ(ReadFileBytes(folder / "GAME[2].P31"), LoneConversion(RegularDisk(2).Image()));
    // ListingOf marks the folder with a trailing '/'; the images of disks 1 and 2 stand after the
    // failure.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D88", "GAME.P31", "GAME[2].P31", "GAME[3].P31/"}));
}

// --info lists every disk: its number, its name as text, its write
// protection, where it starts; then its tracks as for a file of one disk.
TEST(Info, EveryDiskWithItsName) {
    // Write-protect byte 0x10 reads as write-protected and no byte as not write-protected, while
    // any other value, 0x5A here, is printed as a byte. Only the second disk's line gives where it
    // starts: byte 348,848, just after disk 1.
    const struct {
        const char* name;
        Bytes file;
        std::vector<std::string> diskLines;
    } cases[] = {
        {"a set of two, names in Shift-JIS",
         D88Set({RegularDisk(1).Name(GAME_A).Image(), RegularDisk(2, 0x10, 160).Name(DISK_2).WriteProtect(0x10).Image()}),
         {"Disk 1 of 2: \"ゲーム A\", not write-protected.",
          "Disk 2 of 2: \"ディスク 2\", write-protected, from byte 348,848."}},
        // Half-width katakana; an escape; a pair of no JIS X 0208 character
        // (0x85 0x40); a byte of no character at all; a byte that Shift-JIS
        // leaves to ASCII (0x5C).
        {"a name of every kind of byte", RegularDisk(1).Name("\xB1\xBA\x1B\x85\x40\xFF\\A").WriteProtect(0x5A).Image(),
         {"Disk 1 of 1: \"ｱｺ\\e\\x85@\\xFF\\A\", write-protect byte 0x5A."}},
        {"all 17 bytes of the name", RegularDisk(1).Name("\x82\xA0\x82\xA2\x82\xA4\x82\xA6\x82\xA8\x82\xA9\x82\xAB\x82\xAD\x82").Image(),
         {"Disk 1 of 1: \"あいうえおかきく\", not write-protected."}},
    };
    for (const auto& c : cases) {
        ScratchFolder folder;
        WriteFileBytes(folder / "GAME.D88", c.file);
        ProgramRun info = RunProgram(ORVENEL, {"--info", "GAME.D88"}, {folder.path()});
        EXPECT_EQ(info.exitStatus, 0) << c.name;
        std::vector<std::string> lines = LinesOf(info.standardOutput);
        std::vector<std::string> diskLines;
        for (const std::string& line : lines) {
            // Lines starting "Disk " are gathered from anywhere in the output, and the first line
            // must also be disk 1's, so the disk lines lead the description.
            if (line.rfind("Disk ", 0) == 0) {
                diskLines.push_back(line);
            }
        }
        EXPECT_EQ(diskLines, c.diskLines) << c.name << ":\n" << info.standardOutput;
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines[0], c.diskLines[0]) << c.name;
    }
}

// .D77 is the same format under another name: taken and named as .D88 is.
TEST(DiskSets, D77IsTakenAsD88) {
    ScratchFolder folder;
    Bytes file = D88Set({RegularDisk(1).Image(), RegularDisk(2).Image()});
    WriteFileBytes(folder / "game.d77", file);
    // The same bytes named .D78 show that only the D77 extension joins D88; its lower-case .d77 is
    // accepted.
    WriteFileBytes(folder / "GAME.D78", file);
    ProgramRun run = RunProgram(ORVENEL, {"game.d77"}, {folder.path()});
    EXPECT_EQ(run.standardOutput, O_CREATED);
    // The outputs keep the input's base name "game" as it is, with ".P31" after it.
    EXPECT_EQ(run.standardError, "Orvenel: Disk 2 (no name): written to game[2].P31.\n");
    EXPECT_EQ(ReadFileBytes(folder / "game.P31"), LoneConversion(RegularDisk(1).Image()));
    ProgramRun refused = RunProgram(ORVENEL, {"GAME.D78"}, {folder.path()});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardError, "Orvenel: Drop .D88 file.\n");
    // Upper-case names sort before lower-case ones; the refused .D78 run added no file.
    EXPECT_EQ(ListingOf(folder.path()), (std::vector<std::string>{"GAME.D78", "game.P31", "game.d77", "game[2].P31"}));
}

}  // namespace
