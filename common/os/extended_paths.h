// Windows takes a path of 260 units or more (248 for a folder) only in its
// extended-length form, \\?\C:\... or \\?\UNC\server\share\..., which is
// passed to the file system as it stands. Templates over the unit type, as
// in utf8_utf16.h, so that the rule is tested on every system.
#ifndef COMMON_OS_EXTENDED_PATHS_H
#define COMMON_OS_EXTENDED_PATHS_H

#include <cstddef>

// Units from which a path is handed over in extended-length form.
constexpr size_t CLASSIC_PATH_LIMIT = 260 - 12;

template <typename Unit>
size_t UnitCount(const Unit* text) {
    size_t count = 0;
    while (text[count] != 0) {
        ++count;
    }
    return count;
}

template <typename Unit>
bool StartsWith(const Unit* text, const char* start) {
    for (size_t i = 0; start[i] != '\0'; ++i) {
        if (text[i] != static_cast<Unit>(start[i])) {
            return false;
        }
    }
    return true;
}

// Puts a full path (a drive's or a network share's) of CLASSIC_PATH_LIMIT
// units or more into extended-length form, in place; a shorter one, or one
// already in that form or naming a device, stays as it is. Returns false when
// the result does not fit in capacity units.
template <typename Unit>
bool ExtendIfLong(Unit* name, size_t capacity) {
    size_t length = UnitCount(name);
    if (length < CLASSIC_PATH_LIMIT || StartsWith(name, "\\\\?\\") || StartsWith(name, "\\\\.\\")) {
        return true;
    }
    bool network = StartsWith(name, "\\\\");
    const char* prefix = network ? "\\\\?\\UNC\\" : "\\\\?\\";
    size_t prefixLength = 0;
    while (prefix[prefixLength] != '\0') {
        ++prefixLength;
    }
    size_t kept = network ? 2 : 0;  // \\server\share loses its own two backslashes
    if (prefixLength + length - kept >= capacity) {
        return false;
    }
    for (size_t i = length + 1; i-- > kept;) {
        name[i - kept + prefixLength] = name[i];
    }
    for (size_t i = 0; i < prefixLength; ++i) {
        name[i] = static_cast<Unit>(prefix[i]);
    }
    return true;
}

#endif
