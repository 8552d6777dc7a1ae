// The language rule, the placeholders and the lookups, in both languages.
#include <gtest/gtest.h>

#include <string>

#include "failure_reason.h"
#include "language.h"

namespace {

// Chooses a language for one test and goes back to English after it.
struct InLanguage {
    explicit InLanguage(Language language) { ChooseLanguage(language); }
    ~InLanguage() { ChooseLanguage(LANGUAGE_ENGLISH); }
};

TEST(Language, ComesFromTheLocaleAsGnuProgramsReadIt) {
    const struct {
        bool accepted;
        bool utf8;
        const char* messagesLocale;
        const char* languageList;
        Language expected;
    } cases[] = {
        {true, true, "ja_JP.UTF-8", nullptr, LANGUAGE_JAPANESE},
        {true, true, "ja_JP.utf8", "", LANGUAGE_JAPANESE},
        {true, true, "ja", nullptr, LANGUAGE_JAPANESE},
        {true, true, "ja_JP.UTF-8@variant", nullptr, LANGUAGE_JAPANESE},
        // Another language, the C locale, or a locale that is not UTF-8.
        {true, true, "de_DE.UTF-8", nullptr, LANGUAGE_ENGLISH},
        {true, true, "jam_JM.UTF-8", nullptr, LANGUAGE_ENGLISH},
        {true, true, "C", nullptr, LANGUAGE_ENGLISH},
        {true, true, "C.UTF-8", nullptr, LANGUAGE_ENGLISH},
        {true, false, "ja_JP.eucJP", nullptr, LANGUAGE_ENGLISH},
        // A locale that is not installed: setlocale refused it.
        {false, false, nullptr, nullptr, LANGUAGE_ENGLISH},
        // LANGUAGE first: its first entry that is Japanese or English decides...
        {true, true, "de_DE.UTF-8", "ja", LANGUAGE_JAPANESE},
        {true, true, "de_DE.UTF-8", "fr:ja_JP:en", LANGUAGE_JAPANESE},
        {true, true, "ja_JP.UTF-8", "en_GB:ja", LANGUAGE_ENGLISH},
        // A list that names neither leaves the texts as written.
        {true, true, "ja_JP.UTF-8", "fr:de", LANGUAGE_ENGLISH},
        // ...but not in the C locale, nor where the character set is not UTF-8.
        {true, true, "C", "ja", LANGUAGE_ENGLISH},
        {true, true, "POSIX", "ja", LANGUAGE_ENGLISH},
        {true, false, "de_DE.ISO-8859-1", "ja", LANGUAGE_ENGLISH},
    };
    for (const auto& each : cases) {
        LocaleSettings settings = {each.accepted, each.utf8, each.messagesLocale, each.languageList};
        EXPECT_EQ(LanguageOfLocale(settings), each.expected)
            << (each.messagesLocale ? each.messagesLocale : "(none)") << " LANGUAGE="
            << (each.languageList ? each.languageList : "(unset)");
    }
}

TEST(Language, FillsNumberedAndUnnumberedPlaceholders) {
    const char* arguments[] = {"one", "two", "three"};
    const struct {
        const char* format;
        size_t count;
        const char* expected;
    } cases[] = {
        {"%1$s, %2$s and %3$s", 3, "one, two and three"},
        {"%3$s %1$s %2$s", 3, "three one two"},
        {"%s then %s", 2, "one then two"},
        {"100%% of %1$s", 1, "100% of one"},
        {"%2$s", 1, ""},  // an argument not given fills nothing
        {"no placeholder", 0, "no placeholder"},
        {"%d and %", 0, "%d and %"},
    };
    for (const auto& each : cases) {
        char text[64] = "";
        AppendFormatted(text, sizeof text, each.format, arguments, each.count);
        EXPECT_EQ(std::string(text), each.expected) << each.format;
    }
}

TEST(Language, CutsOffWhatDoesNotFitAndKeepsTheTerminator) {
    const char* arguments[] = {"abcdefgh"};
    char text[8] = "xy";
    AppendFormatted(text, sizeof text, "[%1$s]", arguments, 1);
    EXPECT_EQ(std::string(text), "xy[abcd");
}

TEST(Language, LooksTextsUpInTheChosenLanguage) {
    EXPECT_STREQ(Localized("the D88 image created."), "the D88 image created.");
    EXPECT_STREQ(LocalizedIn(LANGUAGE_JAPANESE, "the D88 image created."), "D88 イメージを作成しました。");
    // A text the catalog lacks stays English.
    EXPECT_STREQ(LocalizedIn(LANGUAGE_JAPANESE, "no such text"), "no such text");
    EXPECT_EQ(LocalizedIn(LANGUAGE_JAPANESE, nullptr), nullptr);

    InLanguage japanese(LANGUAGE_JAPANESE);
    EXPECT_STREQ(Localized("Drop .P31 file."), ".P31 ファイルをドロップしてください。");
}

TEST(Language, BuildsCountsListsAndReasonsInEitherLanguage) {
    const char* items[] = {"A", "B", "C"};
    const struct {
        Language language;
        const char* count;
        const char* list;
        const char* reason;
    } cases[] = {
        {LANGUAGE_ENGLISH, "1 byte / 655,360 bytes", "A, B and C", "The D88 file is 12 bytes, shorter than its 688-byte header."},
        {LANGUAGE_JAPANESE, "1 バイト / 655,360 バイト", "A、B、C", "D88 ファイルは 12 バイトしかなく、688 バイトのヘッダより短いです。"},
    };
    for (const auto& each : cases) {
        InLanguage chosen(each.language);
        char count[64] = "";
        AppendLocalizedCount(count, sizeof count, 1, "%1$s byte", "%1$s bytes");
        AppendFormatted(count, sizeof count, " / ", nullptr, 0);
        AppendLocalizedCount(count, sizeof count, 655360, "%1$s byte", "%1$s bytes");
        EXPECT_STREQ(count, each.count);
        char list[64] = "";
        AppendLocalizedList(list, sizeof list, items, 3);
        EXPECT_STREQ(list, each.list);
        char reason[128] = "";
        AppendFailureReason(reason, sizeof reason, FailureReason{FAILURE_TOO_SHORT, nullptr, 12});
        EXPECT_STREQ(reason, each.reason);
    }
}

}  // namespace
