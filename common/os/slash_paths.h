// Paths whose components '/' alone separates: on POSIX systems, and the names
// a browser page is given.
#ifndef COMMON_OS_SLASH_PATHS_H
#define COMMON_OS_SLASH_PATHS_H

// The '.' that begins the extension of the last path component (its last
// dot), or the terminating zero when that component has none.
inline const char* FindSlashPathExtension(const char* path) {
    const char* extension = nullptr;
    const char* cursor = path;
    for (; *cursor != '\0'; ++cursor) {
        if (*cursor == '/') {
            extension = nullptr;
        } else if (*cursor == '.') {
            extension = cursor;
        }
    }
    return extension != nullptr ? extension : cursor;
}

#endif
