// The trash on Linux and the other free systems, in the freedesktop.org Trash
// layout that the desktops share: a folder "files" that holds the trashed files,
// and a folder "info" with one NAME.trashinfo record per file, saying where it
// came from and when, from which the desktop's "Restore" puts it back. A file
// goes to the user's home trash when it is on the same mount, to the trash at
// the top of its own mount otherwise, since a link takes it there at once;
// where neither takes it, a copy goes to the home trash. On macOS it goes to
// the user's Trash (~/.Trash) when that is on the same file system.
#include "trash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <dirent.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

// Folders that are only looked at and walked through, which needs no right
// to read them.
#if defined(O_PATH)
constexpr int LOOK_ONLY = O_PATH;
#else
constexpr int LOOK_ONLY = O_RDONLY;
#endif

// Readable names tried in a trash: NAME, then "STEM 2.EXT" and on; after them,
// names marked with the process and the time, which only a name planted on
// purpose could take.
constexpr int READABLE_NAME_TRIES = 100;
constexpr int MARKED_NAME_TRIES = 100;

constexpr const char* RECORD_SUFFIX = ".trashinfo";

// The longest extension kept whole when a name is shortened to fit.
constexpr size_t LONGEST_KEPT_EXTENSION = 32;

// Paths of folders deeper than the system's own path limit: the record keeps
// them whole.
constexpr size_t LONG_PATH_CAPACITY = 16 * PATH_CAPACITY;

static char noticeText[LONG_PATH_CAPACITY + PATH_CAPACITY + 128];

// Why a file is not in the trash, said after the outcome. The caller learns
// some of them by their text.
constexpr const char* CHANGED_DURING_RUN = "it was changed during the run";
constexpr const char* NO_ROOM_FOR_COPY = "the trash has no room for a copy";
constexpr const char* COPY_PAST_SIZE_LIMIT = "a copy would pass the file-size limit";
constexpr const char* TRASH_NOT_WRITABLE = "the trash can't be written";

// Opens the folder name in folder, made for the user alone where it is
// missing. Never a link.
static int OpenOrMakeFolder(int folder, const char* name) {
    if (mkdirat(folder, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

#if !defined(__APPLE__)
static bool SameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
#endif

// Opens an absolute folder, making the folders on the way that are missing.
// From the first folder on the way that is the user's own, every later one,
// and every link, must be the user's too, and only there are folders made: a
// home of another user's (a root run that kept that user's environment) is
// never written, nor followed through that user's links. A path on which no
// folder is the user's (/tmp, another user's open folder) opens nothing.
static int OpenOwnPath(const char* path) {
    int folder = open("/", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    bool own = folder >= 0 && fstat(folder, &status) == 0 && status.st_uid == geteuid();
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
        if (length >= sizeof component) {
            close(folder);
            return -1;
        }
        memcpy(component, cursor, length);
        component[length] = '\0';
        cursor += length;
        if (fstatat(folder, component, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing folder is made only in one of the user's own.
            if (errno != ENOENT || !own) {
                close(folder);
                return -1;
            }
            if (mkdirat(folder, component, 0700) != 0 && errno != EEXIST) {
                close(folder);
                return -1;
            }
            if (fstatat(folder, component, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                close(folder);
                return -1;
            }
        }
        int next = -1;
        if (!own || status.st_uid == geteuid()) {
            next = openat(folder, component, LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
        }
        struct stat reached;
        bool mine = status.st_uid == geteuid() && next >= 0 && fstat(next, &reached) == 0 &&
                    reached.st_uid == geteuid();
        if (next >= 0 && own && !mine) {
            close(next);
            next = -1;
        }
        own = own || mine;
        close(folder);
        folder = next;
    }
    // A folder on the way that is nobody's of the user's takes no trash.
    if (folder >= 0 && !own) {
        close(folder);
        return -1;
    }
    return folder;
}

// The absolute name of a folder held open, however long.
static bool PathOfFolder(int folder, char* path, size_t capacity) {
#if defined(F_GETPATH)
    return capacity >= PATH_MAX && fcntl(folder, F_GETPATH, path) == 0;
#else
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length > 0 && path[0] == '/') {
        path[length] = '\0';
        return true;
    }
#if defined(__linux__)
    // Longer than the system tells: found name by name, up to the root.
    size_t start = capacity - 1;
    path[start] = '\0';
    int current = openat(folder, ".", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
    while (current >= 0) {
        struct stat here, above;
        int parent = openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || fstat(current, &here) != 0 || fstat(parent, &above) != 0) {
            break;
        }
        if (SameFile(here, above)) {
            close(parent);
            close(current);
            if (start == capacity - 1) {
                path[--start] = '/';
            }
            memmove(path, path + start, capacity - start);
            return true;
        }
        static char entries[32768];
        bool found = false;
        long got;
        while (!found && (got = getdents64(parent, entries, sizeof entries)) > 0) {
            for (long offset = 0; !found && offset < got;) {
                const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
                offset += entry->d_reclen;
                struct stat candidate;
                // A mount point's number in its folder is not the mounted folder's.
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
                    (here.st_dev == above.st_dev && entry->d_ino != here.st_ino) ||
                    fstatat(parent, entry->d_name, &candidate, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !SameFile(candidate, here)) {
                    continue;
                }
                size_t nameLength = strlen(entry->d_name);
                if (nameLength + 1 > start) {
                    break;
                }
                start -= nameLength;
                memcpy(path + start, entry->d_name, nameLength);
                path[--start] = '/';
                found = true;
            }
        }
        close(current);
        current = parent;
        if (!found) {
            break;
        }
    }
    if (current >= 0) {
        close(current);
    }
#endif
    return false;
#endif
}

// The user's home, from HOME as the desktop takes it.
static const char* HomeFolder() {
    const char* home = getenv("HOME");
    return home != nullptr && home[0] == '/' ? home : nullptr;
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

// The user's own trash folder, or -1 where there is none.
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
    int parent = OpenOwnPath(path);
    int trash = OpenUsersTrash(parent, trashName);
    if (parent >= 0) {
        close(parent);
    }
    return trash;
}

static void CloseEntry(TrashEntry* entry) {
    for (SystemFile* folder : {&entry->filesFolder, &entry->infoFolder}) {
        if (*folder != NO_SYSTEM_FILE) {
            close(static_cast<int>(*folder));
            *folder = NO_SYSTEM_FILE;
        }
    }
}

// Why the file is not in the trash, said after the outcome.
static int NotKept(TrashEntry* entry, const char* why) {
    snprintf(noticeText, sizeof noticeText, "The old file could not be kept: %s.", why);
    entry->notice = noticeText;
    entry->changed = why == CHANGED_DURING_RUN;
    entry->noRoom = why == NO_ROOM_FOR_COPY || why == COPY_PAST_SIZE_LIMIT;
    CloseEntry(entry);
    return 0;
}

// Where the file went, said after the outcome.
static int Kept(TrashEntry* entry) {
    static char filesPath[LONG_PATH_CAPACITY];
    if (PathOfFolder(static_cast<int>(entry->filesFolder), filesPath, sizeof filesPath)) {
        snprintf(noticeText, sizeof noticeText, "The old file went to the trash: %s/%s", filesPath, entry->name);
    } else {
        snprintf(noticeText, sizeof noticeText, "The old file went to the trash: %s", entry->name);
    }
    entry->notice = noticeText;
    return 1;
}

// The try-th name for a file in the trash: NAME itself, then "STEM 2.EXT"...,
// then names marked with the process and the time; the stem shortened, on a
// character's boundary, to longest bytes in all.
static bool TrashName(const char* name, int attempt, size_t longest, char* candidate, size_t capacity) {
    size_t whole = strlen(name);
    const char* dot = strrchr(name, '.');
    size_t stem = dot != nullptr && dot != name && whole - static_cast<size_t>(dot - name) <= LONGEST_KEPT_EXTENSION
                      ? static_cast<size_t>(dot - name)
                      : whole;
    char mark[64] = "";
    if (attempt > READABLE_NAME_TRIES) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        snprintf(mark, sizeof mark, " %lx-%lx-%x", static_cast<unsigned long>(getpid()),
                 static_cast<unsigned long>(now.tv_nsec), static_cast<unsigned>(attempt));
    } else if (attempt > 1) {
        snprintf(mark, sizeof mark, " %d", attempt);
    }
    size_t fixed = strlen(mark) + (whole - stem);
    if (fixed >= longest) {
        return false;
    }
    size_t kept = stem < longest - fixed ? stem : longest - fixed;
    while (kept > 0 && kept < stem && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    return kept > 0 && snprintf(candidate, capacity, "%.*s%s%s", static_cast<int>(kept), name, mark, name + stem) <
                           static_cast<int>(capacity);
}

// The longest name the folder takes.
static size_t LongestName(int folder) {
    long longest = fpathconf(folder, _PC_NAME_MAX);
    return longest > 0 && static_cast<size_t>(longest) < PATH_CAPACITY ? static_cast<size_t>(longest) : 255;
}

#if !defined(__APPLE__)
// Whether every folder from the folder up to the root lets through someone
// other than its owner: its permission bits give one of bits.
static bool EveryFolderUpLetsThrough(int folder, mode_t bits) {
    int current = openat(folder, ".", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
    bool open = current >= 0;
    while (current >= 0) {
        struct stat here, above;
        if (fstat(current, &here) != 0 || (here.st_mode & bits) == 0) {
            open = false;
            break;
        }
        int parent = openat(current, "..", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || fstat(parent, &above) != 0 || SameFile(here, above)) {
            if (parent >= 0) {
                close(parent);
            }
            open = parent >= 0;
            break;
        }
        close(current);
        current = parent;
    }
    if (current >= 0) {
        close(current);
    }
    return open;
}

// Whether putting the file in the trash's files folder by a second name would
// let someone read it who could not before: others may reach the files
// folder (its group or anyone may pass every folder from the root down to
// it), while the file, or a folder on its way, keeps everyone else out.
static bool WidensReaders(int filesFolder, int folder, const struct stat& file) {
    if (!EveryFolderUpLetsThrough(filesFolder, 0011)) {
        return false;
    }
    return (file.st_mode & 0004) == 0 || !EveryFolderUpLetsThrough(folder, 0001);
}

// Why a write into the trash failed, in a few words.
static const char* WriteFailure(int failure) {
    if (failure == ENOSPC || failure == EDQUOT) {
        return NO_ROOM_FOR_COPY;
    }
    return failure == EFBIG ? COPY_PAST_SIZE_LIMIT : TRASH_NOT_WRITABLE;
}

// Whether a file got its name in the trash.
enum Placing { PLACED, NAME_TAKEN, NOT_PLACED };

// Copies folder/name, still the file described, into the files folder under
// a name of its own, synced, and gives it the name entryName there without
// replacing anything. why says what went wrong.
static Placing CopyIntoTrash(int folder, const char* name, const struct stat& file, int filesFolder,
                             const char* entryName, const char** why) {
    int source = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (source < 0 || fstat(source, &opened) != 0 || !SameFile(opened, file)) {
        *why = source >= 0 || errno == ENOENT || errno == ELOOP ? CHANGED_DURING_RUN : "it can't be read";
        if (source >= 0) {
            close(source);
        }
        return NOT_PLACED;
    }
    char copyName[64];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(copyName, sizeof copyName, ".copy-%lx-%lx", static_cast<unsigned long>(getpid()),
             static_cast<unsigned long>(now.tv_nsec));
    int copy = openat(filesFolder, copyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (copy < 0) {
        *why = WriteFailure(errno);
        close(source);
        return NOT_PLACED;
    }
    static char chunk[65536];
    bool copied = true;
    for (off_t offset = 0;;) {
        ssize_t got = pread(source, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *why = "it can't be read";
            copied = false;
        }
        if (got <= 0) {
            break;
        }
        for (ssize_t done = 0; copied && done < got;) {
            ssize_t put = pwrite(copy, chunk + done, static_cast<size_t>(got - done), offset + done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                *why = WriteFailure(put < 0 ? errno : ENOSPC);
                copied = false;
            } else {
                done += put;
            }
        }
        if (!copied) {
            break;
        }
        offset += got;
    }
    close(source);
    const struct timespec times[2] = {file.st_atim, file.st_mtim};
    futimens(copy, times);
    if (copied && fsync(copy) != 0) {
        *why = WriteFailure(errno);
        copied = false;
    }
    // A close can be the first to tell of a failed write (a network file system).
    if (close(copy) != 0 && copied) {
        *why = WriteFailure(errno);
        copied = false;
    }
    Placing outcome = NOT_PLACED;
    if (copied) {
        if (linkat(filesFolder, copyName, filesFolder, entryName, 0) == 0) {
            outcome = PLACED;
        } else if (errno == EEXIST) {
            outcome = NAME_TAKEN;
        } else {
            *why = WriteFailure(errno);
        }
    }
    unlinkat(filesFolder, copyName, 0);
    // The copy's name is durable before the file is touched.
    if (outcome == PLACED && fsync(filesFolder) != 0 && errno != EINVAL) {
        *why = WriteFailure(errno);
        unlinkat(filesFolder, entryName, 0);
        outcome = NOT_PLACED;
    }
    return outcome;
}

// Whether two folders are on one mount: a bind mount of a folder shares its
// file system's device, yet takes no link from outside it.
static bool OnOneMount(int one, int other) {
    struct stat oneStatus, otherStatus;
    if (fstat(one, &oneStatus) != 0 || fstat(other, &otherStatus) != 0 || oneStatus.st_dev != otherStatus.st_dev) {
        return false;
    }
#if defined(__linux__)
    long mounts[2] = {-1, -1};
    int folders[2] = {one, other};
    for (int which = 0; which < 2; ++which) {
        char name[64];
        snprintf(name, sizeof name, "/proc/self/fdinfo/%d", folders[which]);
        int facts = open(name, O_RDONLY | O_CLOEXEC);
        char text[512];
        ssize_t length = facts >= 0 ? read(facts, text, sizeof text - 1) : -1;
        if (facts >= 0) {
            close(facts);
        }
        if (length > 0) {
            text[length] = '\0';
            const char* line = strstr(text, "mnt_id:");
            mounts[which] = line != nullptr ? strtol(line + 7, nullptr, 10) : -1;
        }
    }
    return mounts[0] < 0 || mounts[1] < 0 || mounts[0] == mounts[1];
#else
    return true;
#endif
}

// A shared trash that the administrator made at the top of a mount: a
// folder, not a link, root's, and sticky, so that nobody else can take a
// user's folder in it away or shut the user out of it.
static bool IsAdministratorsTrash(const struct stat& shared) {
    return S_ISDIR(shared.st_mode) && shared.st_uid == 0 && (shared.st_mode & S_ISVTX) != 0;
}

// The trash at the top of the mount that holds the folder: the shared
// .Trash/UID, the user's own, where the administrator made .Trash, else
// .Trash-UID of the user's own. depth is set to the number of
// folders from the top down to the folder.
static int OpenTopTrash(int folder, size_t* depth) {
    *depth = 0;
    int top = openat(folder, ".", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
    while (top >= 0) {
        struct stat here, above;
        int parent = openat(top, "..", LOOK_ONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 || fstat(top, &here) != 0 || fstat(parent, &above) != 0 || SameFile(here, above) ||
            !OnOneMount(top, parent)) {
            if (parent >= 0) {
                close(parent);
            }
            break;
        }
        close(top);
        top = parent;
        ++*depth;
    }
    if (top < 0) {
        return -1;
    }
    char userName[32];
    snprintf(userName, sizeof userName, "%u", static_cast<unsigned>(geteuid()));
    int trash = -1;
    struct stat shared;
    if (fstatat(top, ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && IsAdministratorsTrash(shared)) {
        int sharedFolder = openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        if (sharedFolder >= 0 && fstat(sharedFolder, &opened) == 0 && SameFile(opened, shared) &&
            IsAdministratorsTrash(opened)) {
            trash = OpenOrMakeFolder(sharedFolder, userName);
        }
        if (sharedFolder >= 0) {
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
    static char record[3 * LONG_PATH_CAPACITY + 128];
    size_t length = static_cast<size_t>(snprintf(record, sizeof record, "[Trash Info]\nPath="));
    time_t now = time(nullptr);
    struct tm local;
    if (!AppendEscaped(record, sizeof record, &length, path) || localtime_r(&now, &local) == nullptr) {
        errno = ENAMETOOLONG;
        return 0;
    }
    length += strftime(record + length, sizeof record - length, "\nDeletionDate=%Y-%m-%dT%H:%M:%S\n", &local);
    int file = openat(infoFolder, recordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return errno == EEXIST ? -1 : 0;
    }
    // errno tells why it failed; a short write is a disk out of room.
    ssize_t put = write(file, record, length);
    bool written = put == static_cast<ssize_t>(length) && fsync(file) == 0;
    int failure = put >= 0 && !written && put < static_cast<ssize_t>(length) ? ENOSPC : errno;
    if (close(file) != 0 && written) {
        written = false;
        failure = errno;
    }
    if (!written) {
        unlinkat(infoFolder, recordName, 0);
        errno = failure;
        return 0;
    }
    return 1;
}

// Puts folder/name in the trash folder, by a second name or by a copy, with
// its record of recordedPath. Returns 1 once it is there; why says why not.
static int PutInTrash(int trash, int folder, const char* name, const struct stat& file, bool byCopy,
                      const char* recordedPath, TrashEntry* entry, const char** why) {
    entry->filesFolder = OpenUsersTrash(trash, "files");
    entry->infoFolder = OpenUsersTrash(trash, "info");
    if (entry->filesFolder < 0 || entry->infoFolder < 0) {
        if (entry->filesFolder < 0) {
            entry->filesFolder = NO_SYSTEM_FILE;
        }
        if (entry->infoFolder < 0) {
            entry->infoFolder = NO_SYSTEM_FILE;
        }
        CloseEntry(entry);
        *why = "the trash can't be used";
        return 0;
    }
    int filesFolder = static_cast<int>(entry->filesFolder);
    int infoFolder = static_cast<int>(entry->infoFolder);
    // A copy is the user's alone (0600): it widens nobody's reading.
    if (!byCopy && WidensReaders(filesFolder, folder, file)) {
        CloseEntry(entry);
        *why = "others may look into the trash, who can't read the file";
        return 0;
    }
    // NAME.trashinfo must fit in the info folder, NAME in the files folder.
    size_t longest = LongestName(infoFolder) - strlen(RECORD_SUFFIX);
    size_t longestFile = LongestName(filesFolder);
    longest = longest < longestFile ? longest : longestFile;
    *why = "no name in the trash is free";
    for (int attempt = 1; attempt <= READABLE_NAME_TRIES + MARKED_NAME_TRIES; ++attempt) {
        char recordName[PATH_CAPACITY];
        if (!TrashName(name, attempt, longest, entry->name, sizeof entry->name) ||
            snprintf(recordName, sizeof recordName, "%s%s", entry->name, RECORD_SUFFIX) >=
                static_cast<int>(sizeof recordName)) {
            *why = "its name can't be given in the trash";
            break;
        }
        // The record first, taken exclusively: it claims the name.
        int recorded = WriteRecord(infoFolder, recordName, recordedPath);
        if (recorded < 0) {
            continue;
        }
        if (recorded == 0) {
            *why = WriteFailure(errno);
            break;
        }
        Placing placed;
        if (byCopy) {
            placed = CopyIntoTrash(folder, name, file, filesFolder, entry->name, why);
        } else if (linkat(folder, name, filesFolder, entry->name, 0) == 0) {
            // Another program may have put a file under the name meanwhile:
            // only the file that was compared belongs in the trash.
            struct stat linked;
            placed = PLACED;
            if (fstatat(filesFolder, entry->name, &linked, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(linked, file)) {
                unlinkat(filesFolder, entry->name, 0);
                *why = CHANGED_DURING_RUN;
                placed = NOT_PLACED;
            }
        } else {
            placed = errno == EEXIST ? NAME_TAKEN : NOT_PLACED;
            if (placed == NOT_PLACED) {
                *why = errno == ENOENT ? CHANGED_DURING_RUN : "it can't be linked into the trash";
            }
        }
        if (placed == PLACED && fsync(infoFolder) == 0) {
            return 1;
        }
        if (placed == PLACED) {
            *why = WriteFailure(errno);
            unlinkat(filesFolder, entry->name, 0);
        }
        unlinkat(infoFolder, recordName, 0);
        if (placed != NAME_TAKEN) {
            break;  // a file system, or a file, that takes no second name
        }
    }
    CloseEntry(entry);
    return 0;
}
#endif

static void StartEntry(SystemFile folder, TrashEntry* entry) {
    entry->filesFolder = NO_SYSTEM_FILE;
    entry->infoFolder = NO_SYSTEM_FILE;
    entry->folder = folder;
    entry->notice = nullptr;
    entry->changed = false;
    entry->noRoom = false;
}

// Puts folder/name in the trash: by a second name where that can be had,
// else (or with byCopyOnly) by a copy.
static int TrashFile(SystemFile folder, const char* name, const FileFacts& replaced, bool byCopyOnly,
                     TrashEntry* entry) {
    StartEntry(folder, entry);
    int held = static_cast<int>(folder);
    struct stat file;
    if (fstatat(held, name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<uint64_t>(file.st_dev) != replaced.device || static_cast<uint64_t>(file.st_ino) != replaced.identity) {
        return NotKept(entry, CHANGED_DURING_RUN);
    }
    if (strlen(name) >= sizeof entry->ownName) {
        return NotKept(entry, "its name is too long");
    }
    memcpy(entry->ownName, name, strlen(name) + 1);

    int trash = OpenHomeTrash();
    if (trash < 0) {
        // Nor at the top of a file system instead: a trash the user never looks in.
        return NotKept(entry, "there is no trash folder of the user's own");
    }
#if defined(__APPLE__)
    // Finder's own records of where a file came from are its own: the file
    // is put in the Trash under its name, without one.
    struct stat trashStatus;
    entry->filesFolder = trash;
    const char* why = byCopyOnly ? "a copy is not put in this trash" : "the trash is on another disk";
    if (!byCopyOnly && fstat(trash, &trashStatus) == 0 && trashStatus.st_dev == file.st_dev) {
        for (int attempt = 1; attempt <= READABLE_NAME_TRIES + MARKED_NAME_TRIES; ++attempt) {
            if (!TrashName(name, attempt, LongestName(trash), entry->name, sizeof entry->name)) {
                break;
            }
            if (linkat(held, name, trash, entry->name, 0) == 0) {
                return Kept(entry);
            }
            if (errno != EEXIST) {
                why = "the trash can't be written";
                break;
            }
        }
    }
    return NotKept(entry, why);
#else
    static char folderPath[LONG_PATH_CAPACITY];
    static char path[LONG_PATH_CAPACITY];
    if (!PathOfFolder(held, folderPath, sizeof folderPath) ||
        snprintf(path, sizeof path, "%s/%s", strcmp(folderPath, "/") == 0 ? "" : folderPath, name) >=
            static_cast<int>(sizeof path)) {
        close(trash);
        return NotKept(entry, "its folder's path can't be found");
    }
    const char* why = "the trash can't be used";
    if (!byCopyOnly) {
        // A second name in the home trash, where the file's mount has it.
        if (OnOneMount(trash, held) && PutInTrash(trash, held, name, file, false, path, entry, &why)) {
            close(trash);
            return Kept(entry);
        }
        // Another file under the name now: the caller looks at it afresh.
        if (why == CHANGED_DURING_RUN) {
            close(trash);
            return NotKept(entry, why);
        }
        // Else one in the trash at the top of its own mount, where the path
        // is recorded from; never one beside the home trash.
        size_t depth = 0;
        int topTrash = OnOneMount(trash, held) ? -1 : OpenTopTrash(held, &depth);
        if (topTrash >= 0) {
            const char* recorded = path + strlen(path);
            for (size_t folders = 0; folders <= depth && recorded > path;) {
                --recorded;
                if (*recorded == '/') {
                    ++folders;
                }
            }
            ++recorded;
            int put = PutInTrash(topTrash, held, name, file, false, recorded, entry, &why);
            close(topTrash);
            if (put || why == CHANGED_DURING_RUN) {
                close(trash);
                return put ? Kept(entry) : NotKept(entry, why);
            }
        }
    }
    // Else a copy in the home trash, complete before the file is replaced.
    int put = PutInTrash(trash, held, name, file, true, path, entry, &why);
    close(trash);
    return put ? Kept(entry) : NotKept(entry, why);
#endif
}

int TrashReplacedFile(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry) {
    return TrashFile(folder, name, replaced, false, entry);
}

int TrashCopyOf(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry) {
    return TrashFile(folder, name, replaced, true, entry);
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
    entry->notice = nullptr;
    CloseEntry(entry);
}
