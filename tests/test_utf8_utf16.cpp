/*
 * Tests the conversion of names between UTF-16 code units and UTF-8 bytes in both directions. Two
 * helpers wrap the converters, turning a false return into a "<refused>" marker so that a refusal
 * compares like any other result. The round-trip cases check both directions and the UTF-8 byte
 * count together; a lone surrogate passes through as a three-byte form each way. Malformed,
 * overlong or out-of-range bytes, and a pair spelt as two surrogates, are refused. The capacity
 * tests show that the terminator counts toward the room a result needs.
 */
#include <gtest/gtest.h>

#include <string>

#include "utf8_utf16.h"

namespace {

using Units = std::u16string;

// The capacity goes to the converter apart from the 64-byte buffer, so a test can shrink it, but
// it must stay at 64 or below; on success the result is read as a terminated string.
std::string ToUtf8(const Units& units, size_t capacity = 64) {
    char bytes[64];
    if (!Utf16ToUtf8(units.c_str(), bytes, capacity)) {
        return "<refused>";
    }
    return bytes;
}

// Same as ToUtf8, with the capacity counted in 16-bit units rather than bytes.
Units ToUtf16(const std::string& bytes, size_t capacity = 64) {
    char16_t units[64];
    if (!Utf8ToUtf16(bytes.c_str(), units, capacity)) {
        return u"<refused>";
    }
    return units;
}

TEST(Utf8Utf16, EveryNameConvertsAndComesBackUnchanged) {
    const struct {
        const char* name;
        Units units;
        std::string bytes;
    } cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"C:\\GAME.P31", "C:\\GAME.P31"},
        {"two bytes", u"\u00e9", "\xc3\xa9"},
        {"Japanese", u"\u30b2\u30fc\u30e0.P31", "\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0.P31"},
        {"look-alike minus", u"A\u2212B.P31", "A\xe2\x88\x92" "B.P31"},
        {"full-width P", u".\uff3031", ".\xef\xbc\xb0" "31"},
        {"last of one byte", u"\u007f", "\x7f"},
        {"first of two bytes", u"\u0080", "\xc2\x80"},
        {"last of two bytes", u"\u07ff", "\xdf\xbf"},
        {"first of three bytes", u"\u0800", "\xe0\xa0\x80"},
        {"last of the plane", u"\uffff", "\xef\xbf\xbf"},
        {"first beyond the plane", u"\U00010000", "\xf0\x90\x80\x80"},
        {"surrogate pair", u"\U0001F4BE.P31", "\xf0\x9f\x92\xbe.P31"},
        {"highest code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {"lone lead surrogate", Units{0xD800, u'.', u'P'}, "\xed\xa0\x80.P"},
        {"lone trail surrogate", Units{u'A', 0xDC00}, "A\xed\xb0\x80"},
        {"trail before lead: two lone ones", Units{0xDC00, 0xD800}, "\xed\xb0\x80\xed\xa0\x80"},
        {"lead at the very end", Units{u'A', 0xDBFF}, "A\xed\xaf\xbf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf8(c.units), c.bytes) << c.name;
        EXPECT_EQ(ToUtf16(c.bytes), c.units) << c.name;
        // The length is counted from the unit count, without the terminator: "first of three
        // bytes" is one unit and gives 3.
        EXPECT_EQ(Utf8LengthOf(c.units.c_str(), c.units.size()), c.bytes.size()) << c.name;
    }
}

TEST(Utf8Utf16, BytesOfAnyOtherFormAreRefused) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"stray continuation byte", "A\x80"},
        {"lead without its continuation", "\xe3\x82"},
        {"lead before ASCII", "\xc3" "A"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"five-byte lead", "\xf8\x88\x80\x80\x80"},
        {"a pair spelt as two surrogates", "\xed\xa0\xbd\xed\xb2\xbe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf16(c.bytes), u"<refused>") << c.name;
    }
}

// No lead byte from F8 on starts a character, whatever follows it: not even
// bytes that, read as a four-byte form, would give a code point in range.
TEST(Utf8Utf16, LeadBytesF8ToFFAreRefused) {
    for (int lead = 0xF8; lead <= 0xFF; ++lead) {
        // The empty string tries the lead byte alone, with nothing after it.
        for (const char* continuations : {"\x90\x80\x80", "\x80\x80\x80\x80", "\x80\x80\x80\x80\x80", ""}) {
            std::string bytes = std::string(1, static_cast<char>(lead)) + continuations;
            EXPECT_EQ(ToUtf16(bytes), u"<refused>") << std::hex << lead << " followed by "
                                                    << std::string(continuations).size() << " bytes";
        }
    }
}

TEST(Utf8Utf16, ResultsThatDoNotFitAreRefused) {
    // "ABC" needs three bytes plus the terminator, so 4 is the least capacity that fits it.
    EXPECT_EQ(ToUtf8(u"ABC", 4), "ABC");
    EXPECT_EQ(ToUtf8(u"ABC", 3), "<refused>");
    EXPECT_EQ(ToUtf8(u"\u30b2", 3), "<refused>") << "three bytes and the terminator";
    // Even an empty result needs one place for its terminator, so a capacity of 0 is refused.
    EXPECT_EQ(ToUtf8(u"", 0), "<refused>");
    EXPECT_EQ(ToUtf16("ABC", 4), u"ABC");
    EXPECT_EQ(ToUtf16("ABC", 3), u"<refused>");
    EXPECT_EQ(ToUtf16("\xf0\x9f\x92\xbe", 2), u"<refused>") << "a pair and the terminator";
}

}  // namespace
