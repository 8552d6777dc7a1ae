// The trash on Linux and the other free systems, in the freedesktop.org Trash
// layout that the desktops share: a folder "files" that holds the trashed files,
// and a folder "info" with one NAME.trashinfo record per file, saying where it
// came from and when, from which the desktop's "Restore" puts it back. A file
// goes to the user's home trash when it is on the same file system, and to
// the trash at the top of its own file system otherwise, since only a rename
// or a link (never a copy) can take it there at once. On macOS it goes to the
// user's Trash (~/.Trash) when that is on the same file system.
#include "trash.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

// Names tried in a trash before giving up: NAME, then "STEM 2.EXT" and on.
constexpr int TRASH_NAME_TRIES = 100;

constexpr const char* RECORD_SUFFIX = ".trashinfo";

// Opens the folder name in folder, made for the user alone where it is
// missing. Never a link.
static int OpenOrMakeFolder(int folder, const char* name) {
    if (mkdirat(folder, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens an absolute folder, making the folders on the way that are missing.
static int OpenOrMakePath(const char* path) {
    int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char component[PATH_CAPACITY];
    const char* cursor = path;
    while (folder >= 0 && *cursor != '\0') {
        while (*cursor == '/') {
            ++cursor;
        }
        size_t length = strcspn(cursor, "/");
        if (length == 0) {
            break;
        }
        memcpy(component, cursor, length);
        component[length] = '\0';
        cursor += length;
        if (mkdirat(folder, component, 0700) != 0 && errno != EEXIST) {
            close(folder);
            return -1;
        }
        int next = openat(folder, component, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    return folder;
}

// The absolute name of a folder held open.
static bool PathOfFolder(int folder, char* path, size_t capacity) {
#if defined(F_GETPATH)
    return capacity >= PATH_MAX && fcntl(folder, F_GETPATH, path) == 0;
#else
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length <= 0 || path[0] != '/') {
        return false;
    }
    path[length] = '\0';
    return true;
#endif
}

static const char* HomeFolder() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    const struct passwd* user = getpwuid(geteuid());
    return user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/' ? user->pw_dir : nullptr;
}

// A trash folder of the user's: a real folder that the user owns.
static bool IsUsersTrash(int folder) {
    struct stat status;
    return folder >= 0 && fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

// Opens the trash folder name in folder, made where it is missing; -1 unless
// it is the user's own.
static int OpenUsersTrash(int folder, const char* name) {
    int trash = folder >= 0 ? OpenOrMakeFolder(folder, name) : -1;
    if (trash >= 0 && !IsUsersTrash(trash)) {
        close(trash);
        return -1;
    }
    return trash;
}

// The user's own trash folder, or -1 where there is no home to hold it.
static int OpenHomeTrash() {
    char path[PATH_CAPACITY];
    const char* home = HomeFolder();
#if defined(__APPLE__)
    if (home == nullptr || snprintf(path, sizeof path, "%s", home) >= static_cast<int>(sizeof path)) {
        return -1;
    }
    const char* trashName = ".Trash";
#else
    const char* dataHome = getenv("XDG_DATA_HOME");
    int written;
    if (dataHome != nullptr && dataHome[0] == '/') {
        written = snprintf(path, sizeof path, "%s", dataHome);
    } else if (home != nullptr) {
        written = snprintf(path, sizeof path, "%s/.local/share", home);
    } else {
        return -1;
    }
    if (written >= static_cast<int>(sizeof path)) {
        return -1;
    }
    const char* trashName = "Trash";
#endif
    int parent = OpenOrMakePath(path);
    int trash = OpenUsersTrash(parent, trashName);
    if (parent >= 0) {
        close(parent);
    }
    return trash;
}

#if !defined(__APPLE__)
// The trash at the top of the file system that holds the folder: the shared
// .Trash/UID where the administrator made .Trash (a sticky folder, not a
// link), else .Trash-UID of the user's own. topLength is set to the length
// of the top folder's name in folderPath.
static int OpenTopTrash(const char* folderPath, dev_t device, size_t* topLength) {
    char candidate[PATH_CAPACITY];
    size_t length = strlen(folderPath);
    memcpy(candidate, folderPath, length + 1);
    *topLength = length;
    while (*topLength > 1) {
        size_t parent = *topLength;
        while (parent > 0 && candidate[parent - 1] != '/') {
            --parent;
        }
        parent = parent > 1 ? parent - 1 : 1;
        char saved = candidate[parent];
        candidate[parent] = '\0';
        struct stat status;
        bool same = stat(candidate, &status) == 0 && status.st_dev == device;
        candidate[parent] = saved;
        if (!same) {
            break;
        }
        *topLength = parent;
    }
    candidate[*topLength] = '\0';
    int top = open(candidate, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        return -1;
    }
    char userName[32];
    snprintf(userName, sizeof userName, "%u", static_cast<unsigned>(geteuid()));
    int trash = -1;
    struct stat shared;
    if (fstatat(top, ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX) != 0) {
        int sharedFolder = openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sharedFolder >= 0) {
            trash = OpenOrMakeFolder(sharedFolder, userName);
            close(sharedFolder);
        }
        if (trash >= 0 && !IsUsersTrash(trash)) {
            close(trash);
            trash = -1;
        }
    }
    if (trash < 0) {
        char ownName[48];
        snprintf(ownName, sizeof ownName, ".Trash-%s", userName);
        trash = OpenOrMakeFolder(top, ownName);
        if (trash >= 0 && !IsUsersTrash(trash)) {
            close(trash);
            trash = -1;
        }
    }
    close(top);
    return trash;
}

// Appends text to the record, each byte outside the plain ones as %XX, as desktops
// read the Path key.
static bool AppendEscaped(char* record, size_t capacity, size_t* length, const char* text) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text); *cursor != '\0'; ++cursor) {
        bool plain = (*cursor >= 'A' && *cursor <= 'Z') || (*cursor >= 'a' && *cursor <= 'z') ||
                     (*cursor >= '0' && *cursor <= '9') || strchr("-_.~/", *cursor) != nullptr;
        if (*length + 4 >= capacity) {
            return false;
        }
        if (plain) {
            record[(*length)++] = static_cast<char>(*cursor);
        } else {
            record[(*length)++] = '%';
            record[(*length)++] = HEX[*cursor >> 4];
            record[(*length)++] = HEX[*cursor & 15];
        }
    }
    record[*length] = '\0';
    return true;
}

// Writes the record of where the file came from under recordName in the
// info folder, created there exclusively. -1: the name is taken; 0: failed.
static int WriteRecord(int infoFolder, const char* recordName, const char* path) {
    static char record[3 * PATH_CAPACITY + 128];
    size_t length = static_cast<size_t>(snprintf(record, sizeof record, "[Trash Info]\nPath="));
    time_t now = time(nullptr);
    struct tm local;
    if (!AppendEscaped(record, sizeof record, &length, path) || localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    length += strftime(record + length, sizeof record - length, "\nDeletionDate=%Y-%m-%dT%H:%M:%S\n", &local);
    int file = openat(infoFolder, recordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return errno == EEXIST ? -1 : 0;
    }
    bool written = write(file, record, length) == static_cast<ssize_t>(length) && fsync(file) == 0;
    if (close(file) != 0 || !written) {
        unlinkat(infoFolder, recordName, 0);
        return 0;
    }
    return 1;
}
#endif

// The try-th name for a file in the trash: NAME itself, then "STEM 2.EXT"...
static bool TrashName(const char* name, int attempt, char* candidate, size_t capacity) {
    if (attempt == 1) {
        return snprintf(candidate, capacity, "%s", name) < static_cast<int>(capacity);
    }
    const char* dot = strrchr(name, '.');
    size_t stem = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
    return snprintf(candidate, capacity, "%.*s %d%s", static_cast<int>(stem), name, attempt, name + stem) <
           static_cast<int>(capacity);
}

static void CloseEntry(TrashEntry* entry) {
    for (SystemFile* folder : {&entry->filesFolder, &entry->infoFolder}) {
        if (*folder != NO_SYSTEM_FILE) {
            close(static_cast<int>(*folder));
            *folder = NO_SYSTEM_FILE;
        }
    }
}

int TrashReplacedFile(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry) {
    entry->filesFolder = NO_SYSTEM_FILE;
    entry->infoFolder = NO_SYSTEM_FILE;
    entry->folder = folder;
    struct stat file;
    static char folderPath[PATH_CAPACITY];
    static char path[PATH_CAPACITY];
    if (fstatat(static_cast<int>(folder), name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<uint64_t>(file.st_dev) != replaced.device || static_cast<uint64_t>(file.st_ino) != replaced.identity ||
        !PathOfFolder(static_cast<int>(folder), folderPath, sizeof folderPath) ||
        strlen(name) >= sizeof entry->ownName ||
        snprintf(path, sizeof path, "%s/%s", strcmp(folderPath, "/") == 0 ? "" : folderPath, name) >=
            static_cast<int>(sizeof path)) {
        return 0;
    }
    memcpy(entry->ownName, name, strlen(name) + 1);

    int trash = OpenHomeTrash();
    struct stat trashStatus;
    bool home = trash >= 0 && fstat(trash, &trashStatus) == 0 && trashStatus.st_dev == file.st_dev;
#if defined(__APPLE__)
    // Finder's own records of where a file came from are its own: the file
    // is put in the Trash under its name, without one.
    if (!home) {
        if (trash >= 0) {
            close(trash);
        }
        return 0;
    }
    entry->filesFolder = trash;
    for (int attempt = 1; attempt <= TRASH_NAME_TRIES; ++attempt) {
        if (!TrashName(name, attempt, entry->name, sizeof entry->name)) {
            break;
        }
        if (linkat(static_cast<int>(folder), name, trash, entry->name, 0) == 0) {
            return 1;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    CloseEntry(entry);
    return 0;
#else
    const char* recordedPath = path;
    if (trash < 0) {
        return 0;  // no home trash: no trash at all, rather than one at the top of /
    }
    if (!home) {
        close(trash);
        size_t topLength = 0;
        trash = OpenTopTrash(folderPath, file.st_dev, &topLength);
        // Recorded from the top of its file system, where that trash is.
        recordedPath = path + topLength + (topLength > 1 ? 1 : 0);
    }
    if (trash < 0) {
        return 0;
    }
    entry->filesFolder = OpenUsersTrash(trash, "files");
    entry->infoFolder = OpenUsersTrash(trash, "info");
    close(trash);
    if (entry->filesFolder < 0 || entry->infoFolder < 0) {
        if (entry->filesFolder < 0) {
            entry->filesFolder = NO_SYSTEM_FILE;
        }
        if (entry->infoFolder < 0) {
            entry->infoFolder = NO_SYSTEM_FILE;
        }
        CloseEntry(entry);
        return 0;
    }
    for (int attempt = 1; attempt <= TRASH_NAME_TRIES; ++attempt) {
        char recordName[PATH_CAPACITY];
        if (!TrashName(name, attempt, entry->name, sizeof entry->name) ||
            snprintf(recordName, sizeof recordName, "%s%s", entry->name, RECORD_SUFFIX) >=
                static_cast<int>(sizeof recordName)) {
            break;
        }
        // The record first, taken exclusively: it claims the name.
        int recorded = WriteRecord(static_cast<int>(entry->infoFolder), recordName, recordedPath);
        if (recorded < 0) {
            continue;
        }
        if (recorded == 0) {
            break;
        }
        if (linkat(static_cast<int>(folder), name, static_cast<int>(entry->filesFolder), entry->name, 0) == 0) {
            // Another run may have put its image under the name meanwhile:
            // only the file that was compared belongs in the trash.
            struct stat linked;
            if (fstatat(static_cast<int>(entry->filesFolder), entry->name, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<uint64_t>(linked.st_dev) == replaced.device &&
                static_cast<uint64_t>(linked.st_ino) == replaced.identity) {
                return 1;
            }
            unlinkat(static_cast<int>(entry->filesFolder), entry->name, 0);
            unlinkat(static_cast<int>(entry->infoFolder), recordName, 0);
            break;
        }
        int failure = errno;
        unlinkat(static_cast<int>(entry->infoFolder), recordName, 0);
        if (failure != EEXIST) {
            break;  // a file system, or a file, that takes no second name
        }
    }
    CloseEntry(entry);
    return 0;
#endif
}

void KeepTrashEntry(TrashEntry* entry) {
    for (SystemFile folder : {entry->filesFolder, entry->infoFolder}) {
        if (folder != NO_SYSTEM_FILE) {
            fsync(static_cast<int>(folder));
        }
    }
    CloseEntry(entry);
}

void UndoTrashEntry(TrashEntry* entry) {
    if (entry->filesFolder != NO_SYSTEM_FILE) {
        unlinkat(static_cast<int>(entry->filesFolder), entry->name, 0);
    }
    if (entry->infoFolder != NO_SYSTEM_FILE) {
        char recordName[PATH_CAPACITY];
        if (snprintf(recordName, sizeof recordName, "%s%s", entry->name, RECORD_SUFFIX) <
            static_cast<int>(sizeof recordName)) {
            unlinkat(static_cast<int>(entry->infoFolder), recordName, 0);
        }
    }
    CloseEntry(entry);
}
