// The language on Linux and macOS: the locale's, as GNU programs take it.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>

#include "language.h"

Language SystemLanguage() {
    LocaleSettings settings = {};
    // The locale is taken on only to be read: the run itself goes on in the
    // C locale, so that nothing else it does changes with the user's.
    settings.accepted = setlocale(LC_ALL, "") != nullptr;
    static char messagesLocale[256];
    if (settings.accepted) {
        settings.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
        const char* resolved = setlocale(LC_MESSAGES, nullptr);
        if (resolved != nullptr && strlen(resolved) < sizeof messagesLocale) {
            memcpy(messagesLocale, resolved, strlen(resolved) + 1);
            settings.messagesLocale = messagesLocale;
        }
    }
    settings.languageList = getenv("LANGUAGE");
    setlocale(LC_ALL, "C");
    return LanguageOfLocale(settings);
}
