// The language every text a user reads is shown in. English is the texts as
// written in the code; another language is a catalog (po/ja.po) compiled
// into the program, looked up by the English text. The language is chosen
// once, when the process starts (ChooseLanguage), from what the system asks
// for; nothing changes it afterwards but the page's own switch.
#ifndef COMMON_LANGUAGE_H
#define COMMON_LANGUAGE_H

#include <cstddef>

enum Language { LANGUAGE_ENGLISH, LANGUAGE_JAPANESE };

// Marks an English text that is looked up later (a profile's constant, say):
// the catalog's check finds it by the mark.
#define N_(english) english

// The text in the chosen language: the catalog's, or the English where the
// catalog has none or the language is English.
const char* Localized(const char* english);

// The text in the given language, whatever the process chose.
const char* LocalizedIn(Language language, const char* english);

void ChooseLanguage(Language language);
Language ChosenLanguage();

// The language the user's system asks for; each platform's layer has its own
// (common/os/language_*.cpp). Called once, by the start-up code.
Language SystemLanguage();

// Appends the text looked up for format with its placeholders %1$s to %9$s
// filled by the arguments (an unnumbered %s takes the next one, %% is a
// '%'). What does not fit is cut off; the text always ends in its zero.
void AppendLocalized(char* text, size_t capacity, const char* format, const char* const* arguments = nullptr,
                     size_t count = 0);

// The same for one to three arguments.
void AppendLocalized1(char* text, size_t capacity, const char* format, const char* first);
void AppendLocalized2(char* text, size_t capacity, const char* format, const char* first, const char* second);
void AppendLocalized3(char* text, size_t capacity, const char* format, const char* first, const char* second,
                      const char* third);

// "1 byte", "655,360 bytes": the format for one (singular) or for any
// other count (plural), looked up, with %1$s filled by the number in digits
// grouped in threes.
void AppendLocalizedCount(char* text, size_t capacity, unsigned long long value, const char* singular,
                          const char* plural);

// The items as one list, in the chosen language: "A", "A and B", "A, B and C".
void AppendLocalizedList(char* text, size_t capacity, const char* const* items, size_t count);

// The placeholders filled without a lookup: the format as given.
void AppendFormatted(char* text, size_t capacity, const char* format, const char* const* arguments, size_t count);

// What a POSIX system says of the locale of a process, for the rule below.
struct LocaleSettings {
    bool accepted;               // setlocale(LC_ALL, "") succeeded: every locale named is installed
    bool utf8;                   // its character set is UTF-8
    const char* messagesLocale;  // the locale the messages follow, as resolved ("ja_JP.UTF-8", "C")
    const char* languageList;    // LANGUAGE, or null where it is not set
};

// Japanese where the locale asks for it, as GNU programs read it: LANGUAGE's
// list where it is set (its first entry that is Japanese or English decides;
// one that names neither leaves English), but not in the C locale; else the
// messages locale. Only where the locale is
// installed and UTF-8; everything else is English.
Language LanguageOfLocale(const LocaleSettings& settings);

#endif
