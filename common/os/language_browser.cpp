// The language in a browser: the page's, which it tells each worker's
// module before the first file, and again when the user switches it.
#include <emscripten/emscripten.h>

#include <cstring>

#include "language.h"

extern "C" {

// The page's language, as its tag ("ja", "en"): Japanese for "ja", else English.
EMSCRIPTEN_KEEPALIVE void ChoosePageLanguage(const char* tag) {
    ChooseLanguage(strcmp(tag, "ja") == 0 ? LANGUAGE_JAPANESE : LANGUAGE_ENGLISH);
}
}
