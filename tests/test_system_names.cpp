// The rules by which the Windows layer names files to the system, tested on
// every system: device names, and the extended-length form of long paths.
#include <gtest/gtest.h>

#include <string>

#include "device_names.h"
#include "extended_paths.h"

namespace {

// Each case pairs a path with what IsDeviceName should say of it; only the last component counts,
// so "C:\\disks\\AUX.P31" is a device and "NUL\\GAME.P31" is not, while the encoded characters
// after COM and LPT decide some cases.
TEST(DeviceNames, AreFoundWhateverTheirExtensionCaseAndTrailingSpaces) {
    const struct {
        const char* path;
        bool device;
    } cases[] = {
        {"NUL.P31", true},        {"nul.p31", true},       {"C:\\disks\\AUX.P31", true},
        {"COM1.P31", true},       {"lpt9.d88", true},      {"CON .P31", true},
        {"PRN", true},            {"CONIN$.P31", true},    {"COM\xc2\xb9.P31", true},
        {"a/b/LPT\xc2\xb3.D88", true},
        {"NULL.P31", false},      {"COM10.P31", false},    {"CONSOLE.P31", false},
        {"NUL\\GAME.P31", false}, {"GAME.NUL", false},     {"COM.P31", false},
        {"COM\xc2\xb4.P31", false},  // a superscript 4 is no port
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsDeviceName(c.path), c.device) << c.path;
    }
}

// Pads the path with zeros up to capacity so ExtendIfLong can rewrite it in place; the result is
// read to its first zero, and a refusal becomes a marker string.
std::u16string Extended(std::u16string path, size_t capacity = 400) {
    path.resize(capacity, u'\0');
    if (!ExtendIfLong(path.data(), capacity)) {
        return u"(does not fit)";
    }
    return std::u16string(path.c_str());
}

TEST(ExtendedPaths, LongPathsTakeTheExtendedForm) {
    const std::u16string longName(260, u'x');
    // "C:\\" plus this is CLASSIC_PATH_LIMIT - 1 characters: it stays as it is, and one more
    // character takes the prefix.
    const std::u16string belowLimit(CLASSIC_PATH_LIMIT - 4, u'y');
    EXPECT_EQ(Extended(u"C:\\" + belowLimit), u"C:\\" + belowLimit);
    EXPECT_EQ(Extended(u"C:\\" + belowLimit + u"y"), u"\\\\?\\C:\\" + belowLimit + u"y");
    EXPECT_EQ(Extended(u"C:\\" + longName), u"\\\\?\\C:\\" + longName);
    EXPECT_EQ(Extended(u"\\\\server\\share\\" + longName), u"\\\\?\\UNC\\server\\share\\" + longName);
    EXPECT_EQ(Extended(u"\\\\?\\C:\\" + longName), u"\\\\?\\C:\\" + longName);
    EXPECT_EQ(Extended(u"\\\\.\\C:\\" + longName), u"\\\\.\\C:\\" + longName);
    // The prefixed path is 267 characters, so a capacity of 266 is refused and 268 is enough.
    EXPECT_EQ(Extended(u"C:\\" + longName, 266), u"(does not fit)");
    EXPECT_EQ(Extended(u"C:\\" + longName, 268), u"\\\\?\\C:\\" + longName);
}

}  // namespace
