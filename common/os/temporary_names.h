// The name of the temporary file that an output is written to before it
// replaces the output: in the output's own folder, so that the replacement is
// one rename, and never looking like an image (a leading dot and a suffix).
#ifndef COMMON_TEMPORARY_NAMES_H
#define COMMON_TEMPORARY_NAMES_H

#include <cstddef>
#include <cstring>

// Bytes of the output's base name kept in a temporary name: enough to tell
// what it belongs to, short enough to leave room for the suffix in a name.
constexpr size_t TEMPORARY_STEM_LIMIT = 64;

// Writes the folder part of finalPath (up to its last separator), '.', the
// base name cut to TEMPORARY_STEM_LIMIT bytes at a UTF-8 character boundary,
// and suffix into name. Returns 0 when that does not fit in capacity bytes.
inline int TemporaryNameBeside(const char* finalPath, const char* separators, const char* suffix, char* name,
                               size_t capacity) {
    size_t folderLength = 0;
    for (size_t i = 0; finalPath[i] != '\0'; ++i) {
        if (strchr(separators, finalPath[i]) != nullptr) {
            folderLength = i + 1;
        }
    }
    const char* base = finalPath + folderLength;
    size_t baseLength = strlen(base);
    if (baseLength > TEMPORARY_STEM_LIMIT) {
        baseLength = TEMPORARY_STEM_LIMIT;
        while (baseLength > 0 && (static_cast<unsigned char>(base[baseLength]) & 0xC0) == 0x80) {
            --baseLength;  // never split a character
        }
    }
    size_t suffixLength = strlen(suffix);
    if (folderLength + 1 + baseLength + suffixLength >= capacity) {
        return 0;
    }
    memcpy(name, finalPath, folderLength);
    name[folderLength] = '.';
    memcpy(name + folderLength + 1, base, baseLength);
    memcpy(name + folderLength + 1 + baseLength, suffix, suffixLength + 1);
    return 1;
}

#endif
