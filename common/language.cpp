#include "language.h"

#include <cstring>

#include "catalog_ja.h"
#include "report_text.h"

// Set once at start-up; English until then.
static Language chosenLanguage = LANGUAGE_ENGLISH;

void ChooseLanguage(Language language) {
    chosenLanguage = language;
}

Language ChosenLanguage() {
    return chosenLanguage;
}

// The catalog is sorted by the English texts' bytes, as strcmp orders them.
static const char* JapaneseOf(const char* english) {
    size_t low = 0;
    size_t high = sizeof JAPANESE_CATALOG / sizeof JAPANESE_CATALOG[0];
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = strcmp(english, JAPANESE_CATALOG[middle].english);
        if (order == 0) {
            return JAPANESE_CATALOG[middle].translated;
        }
        if (order < 0) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return nullptr;
}

const char* LocalizedIn(Language language, const char* english) {
    if (language != LANGUAGE_JAPANESE || english == nullptr) {
        return english;
    }
    const char* japanese = JapaneseOf(english);
    return japanese != nullptr ? japanese : english;
}

const char* Localized(const char* english) {
    return LocalizedIn(chosenLanguage, english);
}

void AppendFormatted(char* text, size_t capacity, const char* format, const char* const* arguments, size_t count) {
    if (capacity == 0) {
        return;
    }
    size_t used = strlen(text);
    size_t next = 0;  // the argument an unnumbered %s takes
    char piece[2] = "";
    for (const char* cursor = format; *cursor != '\0'; ++cursor) {
        const char* more = piece;
        piece[0] = *cursor;
        if (cursor[0] == '%' && cursor[1] == '%') {
            ++cursor;
        } else if (cursor[0] == '%' && cursor[1] == 's') {
            more = next < count && arguments[next] != nullptr ? arguments[next] : "";
            ++next;
            ++cursor;
        } else if (cursor[0] == '%' && cursor[1] >= '1' && cursor[1] <= '9' && cursor[2] == '$' && cursor[3] == 's') {
            size_t index = static_cast<size_t>(cursor[1] - '1');
            more = index < count && arguments[index] != nullptr ? arguments[index] : "";
            cursor += 3;
        }
        size_t length = strlen(more);
        if (used + length >= capacity) {
            length = capacity - 1 - used;
        }
        memcpy(text + used, more, length);
        used += length;
        text[used] = '\0';
    }
}

void AppendLocalized(char* text, size_t capacity, const char* format, const char* const* arguments, size_t count) {
    AppendFormatted(text, capacity, Localized(format), arguments, count);
}

void AppendLocalized1(char* text, size_t capacity, const char* format, const char* first) {
    const char* arguments[] = {first};
    AppendLocalized(text, capacity, format, arguments, 1);
}

void AppendLocalized2(char* text, size_t capacity, const char* format, const char* first, const char* second) {
    const char* arguments[] = {first, second};
    AppendLocalized(text, capacity, format, arguments, 2);
}

void AppendLocalized3(char* text, size_t capacity, const char* format, const char* first, const char* second,
                      const char* third) {
    const char* arguments[] = {first, second, third};
    AppendLocalized(text, capacity, format, arguments, 3);
}

void AppendLocalizedCount(char* text, size_t capacity, unsigned long long value, const char* singular,
                          const char* plural) {
    char number[32] = "";
    AppendNumber(number, sizeof number, value);
    AppendLocalized1(text, capacity, value == 1 ? singular : plural, number);
}

void AppendLocalizedList(char* text, size_t capacity, const char* const* items, size_t count) {
    // Each item joins the list made so far, as a language joins two.
    static char joined[2][2048];
    joined[0][0] = '\0';
    size_t current = 0;
    for (size_t k = 0; k < count; ++k) {
        if (k == 0) {
            AppendText(joined[current], sizeof joined[current], items[k]);
            continue;
        }
        size_t other = 1 - current;
        joined[other][0] = '\0';
        AppendLocalized2(joined[other], sizeof joined[other], k + 1 == count ? "%1$s and %2$s" : "%1$s, %2$s",
                         joined[current], items[k]);
        current = other;
    }
    AppendText(text, capacity, joined[current]);
}

// The language part of a locale or of an entry of LANGUAGE: "ja" of
// "ja_JP.UTF-8@variant", compared without the rest.
static bool IsLanguage(const char* name, size_t length, const char* language) {
    size_t languageLength = strlen(language);
    if (length < languageLength || strncmp(name, language, languageLength) != 0) {
        return false;
    }
    return length == languageLength || strchr("_.@", name[languageLength]) != nullptr;
}

static bool IsCLocale(const char* name) {
    return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0 || strncmp(name, "C.", 2) == 0;
}

// The language of the first entry of the list that is Japanese or English;
// English where there is none.
static Language LanguageOfList(const char* list) {
    for (const char* entry = list; *entry != '\0';) {
        const char* end = strchr(entry, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
        if (IsLanguage(entry, length, "ja")) {
            return LANGUAGE_JAPANESE;
        }
        if (IsLanguage(entry, length, "en")) {
            return LANGUAGE_ENGLISH;
        }
        entry = end != nullptr ? end + 1 : entry + length;
    }
    return LANGUAGE_ENGLISH;
}

Language LanguageOfLocale(const LocaleSettings& settings) {
    const char* locale = settings.messagesLocale;
    if (!settings.accepted || !settings.utf8 || locale == nullptr || locale[0] == '\0' || IsCLocale(locale)) {
        return LANGUAGE_ENGLISH;
    }
    // LANGUAGE lists languages by preference, a ':' between each and the
    // next: the first this program speaks is taken, and where it names none,
    // the texts stay as written, as a GNU program's do without a catalog.
    if (settings.languageList != nullptr && settings.languageList[0] != '\0') {
        return LanguageOfList(settings.languageList);
    }
    return IsLanguage(locale, strlen(locale), "ja") ? LANGUAGE_JAPANESE : LANGUAGE_ENGLISH;
}
