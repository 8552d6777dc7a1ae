// Names that Windows gives to devices in every folder: NUL, CON, AUX, PRN,
// COM1, LPT1 and the like, with any extension. Opening C:\disks\NUL.P31 opens
// the device, not a file, so such a name is never taken for an image.
#ifndef COMMON_OS_DEVICE_NAMES_H
#define COMMON_OS_DEVICE_NAMES_H

#include <cstddef>
#include <cstring>

inline bool SameLettersIgnoringCase(const char* text, const char* upperCase, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        char letter = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (letter != upperCase[i]) {
            return false;
        }
    }
    return true;
}

// Whether the last component of a name (UTF-8; '\' and '/' separate
// components) is a device name. The system reads such a name up to its first
// dot or colon, with trailing spaces dropped.
inline bool IsDeviceName(const char* path) {
    const char* component = path;
    for (const char* cursor = path; *cursor != '\0'; ++cursor) {
        if (*cursor == '\\' || *cursor == '/') {
            component = cursor + 1;
        }
    }
    size_t length = strcspn(component, ".:");
    while (length > 0 && component[length - 1] == ' ') {
        --length;
    }
    static const char* const PLAIN[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : PLAIN) {
        if (length == strlen(device) && SameLettersIgnoringCase(component, device, length)) {
            return true;
        }
    }
    // COM and LPT followed by one digit, or by a superscript 1, 2 or 3.
    if (length >= 4 && (SameLettersIgnoringCase(component, "COM", 3) || SameLettersIgnoringCase(component, "LPT", 3))) {
        const char* number = component + 3;
        if (length == 4 && number[0] >= '0' && number[0] <= '9') {
            return true;
        }
        if (length == 5 && number[0] == '\xC2' && (number[1] == '\xB9' || number[1] == '\xB2' || number[1] == '\xB3')) {
            return true;
        }
    }
    return false;
}

#endif
