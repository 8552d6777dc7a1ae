// The language on Windows: the user's display language.
#include <windows.h>

#include "language.h"

Language SystemLanguage() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE ? LANGUAGE_JAPANESE : LANGUAGE_ENGLISH;
}
