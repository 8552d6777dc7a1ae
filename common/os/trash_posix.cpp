// The home trash on Linux (home_trash.h).
//
// Every trash folder that takes a file is the user's alone (0700): a file
// exchanged into it keeps its own rights, and nobody else may pass the folder
// to use them. One found open to others is made private; one that can't be
// takes only a copy that the user alone may read.
//
// An entry is made in the order the desktops' trash layout asks for: the
// record first (made with O_EXCL, which reserves the name), then the file.
// Before the record, a mark NAME.pending in "info", locked by the run for as
// long as it lives, says what the entry is waiting for:
//
//   state of NAME                  mark        a killed run's entry, next time
//   ----------------------------   ---------   -------------------------------
//   reserved: record, no file      copy/exch   record removed
//   a copy being written           copy        copy and record removed
//   a copy whole and synced        (gone)      a finished entry
//   the new image, not exchanged   exch INO    image and record removed
//   the old file, exchanged in     exch INO    finished: the mark goes
//   settled                        (gone)      a finished entry
//
// A mark of the user's own whose lock is free, and whose name still leads to
// it, belongs to a run that has ended (a lock ends with its process, in any process
// namespace; a run ending its entry removes the mark's name before the
// lock); a mark that can't be read is removed and what it names left as it
// is, so that nothing is ever lost.
#include "home_trash.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "language.h"
#include "path_walk.h"
#include "posix_files.h"
#include "report_text.h"

// Readable names tried in a trash: NAME, then "STEM 2.EXT" and on; after them,
// names marked with the process and the time, which only a name planted on
// purpose could take.
constexpr int READABLE_NAME_TRIES = 100;
constexpr int MARKED_NAME_TRIES = 100;

constexpr const char* RECORD_SUFFIX = ".trashinfo";
constexpr const char* MARK_SUFFIX = ".pending";

// The longest extension kept whole when a name is shortened to fit.
constexpr size_t LONGEST_KEPT_EXTENSION = 32;

// Links followed on the way to the home trash, as the system does.
constexpr int LINK_HOPS = 40;

// Folders made on the way to the home trash at most: ~/.local/share/Trash
// from a bare home, and a little more.
constexpr int FOLDERS_MADE_ON_THE_WAY = 8;

// Why a file is not in the trash, said after the outcome.
constexpr const char* NO_TRASH = "there is no trash folder of the user's own";
constexpr const char* TRASH_NOT_YOURS = "the trash is not yours to write";
constexpr const char* NO_FOLDER_PATH = "its folder's path can't be found";
constexpr const char* NOT_READABLE = "it can't be read";
constexpr const char* NO_FREE_NAME = "no name in the trash is free";
constexpr const char* NAME_DOES_NOT_FIT = "its name can't be given in the trash";

// One more line of the notice. The middle part may be a path, which may hold
// anything: it goes in escaped, so that no name can begin a line of its own.
static void AddLine(TrashOutcome* outcome, const char* first, const char* second, const char* third = "") {
    char* notice = outcome->notice;
    AppendText(notice, sizeof outcome->notice, notice[0] != '\0' ? "\n" : "");
    AppendText(notice, sizeof outcome->notice, Localized(first));
    AppendPrintable(notice, sizeof outcome->notice, second);
    AppendText(notice, sizeof outcome->notice, Localized(third));
}

static int NotKept(TrashOutcome* outcome, const char* why) {
    outcome->notKept = why;
    AddLine(outcome, "The old file could not be kept: ", Localized(why), ".");
    return 0;
}

// Why a step in the trash failed, in a few words, from the system's error.
static const char* TrashFailure(int failure) {
    switch (failure) {
        case ENOSPC:
        case EDQUOT:
            return "the trash has no room for a copy";
        case EFBIG:
            return "a copy would pass the file-size limit";
        case EACCES:
        case EPERM:
        case EROFS:
            return TRASH_NOT_YOURS;
        case EIO:
            return "the trash's disk reported an error";
        case ENAMETOOLONG:
            return NAME_DOES_NOT_FIT;
        default:
            return "the trash can't be written";
    }
}

static bool IsUsersFolder(int folder) {
    struct stat status;
    return fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

static void CloseIfOpen(int* file) {
    if (*file >= 0) {
        close(*file);
        *file = -1;
    }
}

// Opens the folder that the absolute path names, the user's own, for
// reading; its links are followed and judged as every path's are, so that
// the user's own links lead where she keeps her trash. Folders missing at its
// end are made, each only inside a folder of the user's own, so that no path
// into another user's folder, or into a shared one like /tmp, makes anything
// there. -1 with errno set.
static int OpenUsersPath(const char* path, int foldersToMake) {
    int linksLeft = LINK_HOPS;
    int folder = OpenFolderPath(AT_FDCWD, path, &linksLeft);
    const char* slash = strrchr(path, '/');
    if (folder < 0 && errno == ENOENT && foldersToMake > 0 && slash != nullptr && slash != path) {
        char above[PATH_CAPACITY];
        size_t length = static_cast<size_t>(slash - path);
        memcpy(above, path, length);
        above[length] = '\0';
        int parent = OpenUsersPath(above, foldersToMake - 1);
        if (parent < 0) {
            return -1;
        }
        bool made = mkdirat(parent, slash + 1, 0700) == 0 || errno == EEXIST;
        close(parent);
        linksLeft = LINK_HOPS;
        folder = made ? OpenFolderPath(AT_FDCWD, path, &linksLeft) : -1;
    }
    if (folder < 0) {
        return -1;
    }
    int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    if (readable >= 0 && !IsUsersFolder(readable)) {
        close(readable);
        errno = EACCES;
        return -1;
    }
    return readable;
}

// Where a folder is: its file system and its mount (where the system tells it).
struct Place {
    uint64_t device;
    uint64_t mount;
    bool mountKnown;
};

static bool Locate(int folder, Place* place) {
    struct statx facts;
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &facts) != 0) {
        return false;
    }
    place->device = (static_cast<uint64_t>(facts.stx_dev_major) << 32) | facts.stx_dev_minor;
    place->mountKnown = (facts.stx_mask & STATX_MNT_ID) != 0;
    place->mount = place->mountKnown ? facts.stx_mnt_id : 0;
    return true;
}

// A bind mount of a folder shares its file system, yet takes no rename from
// outside it.
bool OnTheTrashsMount(const HomeTrash& trash, int folder) {
    Place one, other;
    return Locate(trash.files, &one) && Locate(folder, &other) && one.device == other.device &&
           (!one.mountKnown || !other.mountKnown || one.mount == other.mount);
}

// The absolute path of a folder held open, as the system names it, checked
// to name that folder still.
static bool PathOfFolder(int folder, char* path, size_t capacity) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    ssize_t length = readlink(link, path, capacity - 1);
    if (length <= 0 || static_cast<size_t>(length) >= capacity - 1 || path[0] != '/') {
        return false;
    }
    path[length] = '\0';
    struct stat named, held;
    return stat(path, &named) == 0 && fstat(folder, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// folder/name as an absolute path.
static bool PathIn(int folder, const char* name, char* path, size_t capacity) {
    if (!PathOfFolder(folder, path, capacity)) {
        return false;
    }
    size_t length = strlen(path);
    int added = snprintf(path + length, capacity - length, "%s%s", length > 1 ? "/" : "", name);
    return added > 0 && static_cast<size_t>(added) < capacity - length;
}

// Makes a trash folder the user's alone where others may enter or list it
// (its group counts as others). Returns false where it stays open.
static bool KeepPrivate(int folder, bool* madePrivate) {
    struct stat status;
    if (fstat(folder, &status) != 0) {
        return false;
    }
    if ((status.st_mode & 077) == 0) {
        return true;
    }
    if (fchmod(folder, 0700) != 0) {
        return false;
    }
    *madePrivate = true;
    return true;
}

void CloseHomeTrash(HomeTrash* trash) {
    CloseIfOpen(&trash->files);
    CloseIfOpen(&trash->info);
}

// NAME with a suffix (a record's or a mark's name); false where it can't be
// held.
static bool NameWithSuffix(char (&into)[PATH_CAPACITY], const char* name, const char* suffix) {
    size_t length = strlen(name);
    size_t added = strlen(suffix);
    if (length + added >= sizeof into) {
        return false;
    }
    memcpy(into, name, length);
    memcpy(into + length, suffix, added + 1);
    return true;
}

static bool Exists(int folder, const char* name) {
    struct stat status;
    return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Whether the mark, locked by the caller, is a run's of the user's and still
// the one its name leads to: a run that ends an entry removes its mark's
// name before it lets go of the lock, and a run that makes a mark locks it
// only after its name stands. A file of anyone else's (left while the trash
// was open to others) is no run's mark.
static bool StillNamed(const HomeTrash& trash, const char* markName, int mark) {
    struct stat held, named;
    return fstat(mark, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
           fstatat(trash.info, markName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Finishes or removes the entry whose mark (markName) a run left that has
// ended; see the table at the top.
static void SettleLeftEntry(const HomeTrash& trash, const char* markName) {
    int mark = openat(trash.info, markName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (mark < 0 || flock(mark, LOCK_EX | LOCK_NB) != 0 || !StillNamed(trash, markName, mark)) {
        CloseIfOpen(&mark);
        return;  // its run still lives, or ended its entry after the mark was opened
    }
    char text[64] = "";
    ssize_t got = read(mark, text, sizeof text - 1);
    text[got > 0 ? got : 0] = '\0';
    char name[PATH_CAPACITY];
    char record[PATH_CAPACITY];
    size_t stem = strlen(markName) - strlen(MARK_SUFFIX);
    memcpy(name, markName, stem);
    name[stem] = '\0';
    NameWithSuffix(record, name, RECORD_SUFFIX);
    uint64_t image = 0;
    struct stat standing;
    bool present = fstatat(trash.files, name, &standing, AT_SYMLINK_NOFOLLOW) == 0;
    if (strcmp(text, "copy\n") == 0) {
        unlinkat(trash.files, name, 0);
        unlinkat(trash.info, record, 0);
    } else if (sscanf(text, "exchange %" SCNu64, &image) == 1) {
        if (!present || static_cast<uint64_t>(standing.st_ino) == image) {
            unlinkat(trash.files, name, 0);
            unlinkat(trash.info, record, 0);
        }
    }
    unlinkat(trash.info, markName, 0);
    close(mark);
}

// Looks in "info" for marks of runs that have ended.
static void SettleLeftEntries(const HomeTrash& trash) {
    int listed = openat(trash.info, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        CloseIfOpen(&listed);
        return;
    }
    size_t suffix = strlen(MARK_SUFFIX);
    for (struct dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        size_t length = strlen(entry->d_name);
        if (length > suffix && strcmp(entry->d_name + length - suffix, MARK_SUFFIX) == 0) {
            SettleLeftEntry(trash, entry->d_name);
        }
    }
    closedir(listing);
}

int OpenHomeTrash(HomeTrash* trash, TrashOutcome* outcome) {
    trash->files = -1;
    trash->info = -1;
    trash->shared = false;
    const char* dataHome = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    char path[PATH_CAPACITY];
    int written;
    if (dataHome != nullptr && dataHome[0] == '/') {
        written = snprintf(path, sizeof path, "%s/Trash", dataHome);
    } else if (home != nullptr && home[0] == '/') {
        written = snprintf(path, sizeof path, "%s/.local/share/Trash", home);
    } else {
        return NotKept(outcome, NO_TRASH);
    }
    size_t length = static_cast<size_t>(written);
    if (written <= 0 || length + sizeof "/files" > sizeof path) {
        return NotKept(outcome, NAME_DOES_NOT_FIT);
    }
    int top = OpenUsersPath(path, FOLDERS_MADE_ON_THE_WAY);
    int failure = errno;
    memcpy(path + length, "/files", sizeof "/files");
    trash->files = top >= 0 ? OpenUsersPath(path, 1) : -1;
    failure = top >= 0 ? errno : failure;
    memcpy(path + length, "/info", sizeof "/info");
    trash->info = trash->files >= 0 ? OpenUsersPath(path, 1) : -1;
    failure = trash->files >= 0 ? errno : failure;
    if (trash->info < 0) {
        CloseIfOpen(&top);
        CloseHomeTrash(trash);
        bool none = failure != ENOSPC && failure != EDQUOT && failure != EIO && failure != EROFS;
        return NotKept(outcome, none ? NO_TRASH : TrashFailure(failure));
    }
    bool madePrivate = false;
    bool privateTop = KeepPrivate(top, &madePrivate);
    bool privateFiles = KeepPrivate(trash->files, &madePrivate);
    bool privateInfo = KeepPrivate(trash->info, &madePrivate);
    trash->shared = !(privateTop && privateFiles && privateInfo);
    if (madePrivate && PathOfFolder(top, path, sizeof path)) {
        AddLine(outcome, "The trash was open to others and is now yours alone: ", path);
    }
    close(top);
    SettleLeftEntries(*trash);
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

// Appends text to the record, each byte outside the plain ones as %XX, as
// desktops read the Path key.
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

// Writes the record of where the file stood under recordName, which it
// reserves (O_EXCL), synced. 1: written; -1: the name is taken; 0: failed
// (errno says why), nothing left.
static int WriteRecord(int info, const char* recordName, const char* path) {
    static char text[3 * PATH_CAPACITY + 128];
    size_t length = static_cast<size_t>(snprintf(text, sizeof text, "[Trash Info]\nPath="));
    time_t now = time(nullptr);
    struct tm local;
    if (!AppendEscaped(text, sizeof text, &length, path) || localtime_r(&now, &local) == nullptr) {
        errno = ENAMETOOLONG;
        return 0;
    }
    length += strftime(text + length, sizeof text - length, "\nDeletionDate=%Y-%m-%dT%H:%M:%S\n", &local);
    int record = openat(info, recordName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (record < 0) {
        return errno == EEXIST ? -1 : 0;
    }
    // A record this small written short is a disk out of room; some file
    // systems tell a write's failure only at the close.
    ssize_t written = write(record, text, length);
    if (written >= 0 && static_cast<size_t>(written) < length) {
        errno = ENOSPC;
    }
    bool whole = written == static_cast<ssize_t>(length) && SyncFile(record);
    int failure = errno;
    if (close(record) != 0 && whole) {
        failure = errno;
        whole = false;
    }
    if (!whole) {
        unlinkat(info, recordName, 0);
        errno = failure;
        return 0;
    }
    return 1;
}

// Reserves an entry for name, recording folder/originalName: a free name, its
// mark (what), then its record. 1 with entry->mark held; 0 with *why.
static int ReserveEntry(const HomeTrash& trash, const char* name, const char* recordedPath, const char* what,
                        int attempt, TrashEntry* entry, const char** why) {
    // NAME.trashinfo must fit in the info folder, NAME in the files folder.
    size_t longest = LongestName(trash.info) - strlen(RECORD_SUFFIX);
    size_t longestFile = LongestName(trash.files);
    longest = longest < longestFile ? longest : longestFile;
    for (; attempt <= READABLE_NAME_TRIES + MARKED_NAME_TRIES; ++attempt) {
        char markName[PATH_CAPACITY];
        char recordName[PATH_CAPACITY];
        if (!TrashName(name, attempt, longest, entry->name, sizeof entry->name) ||
            !NameWithSuffix(recordName, entry->name, RECORD_SUFFIX) ||
            !NameWithSuffix(markName, entry->name, MARK_SUFFIX)) {
            *why = NAME_DOES_NOT_FIT;
            return 0;
        }
        if (Exists(trash.info, recordName) || Exists(trash.files, entry->name)) {
            continue;
        }
        entry->mark = openat(trash.info, markName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (entry->mark < 0 && errno == EEXIST) {
            continue;
        }
        if (entry->mark >= 0 && ((flock(entry->mark, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
                                 !StillNamed(trash, markName, entry->mark))) {
            CloseIfOpen(&entry->mark);  // another run took it for a dead run's, and removes it
            continue;
        }
        if (entry->mark < 0 || !WriteWhole(entry->mark, what, strlen(what))) {
            *why = TrashFailure(errno);
            break;
        }
        int recorded = WriteRecord(trash.info, recordName, recordedPath);
        if (recorded > 0) {
            return 1;
        }
        *why = TrashFailure(errno);
        unlinkat(trash.info, markName, 0);
        CloseIfOpen(&entry->mark);
        if (recorded == 0) {
            return 0;
        }
    }
    *why = attempt > READABLE_NAME_TRIES + MARKED_NAME_TRIES ? NO_FREE_NAME : *why;
    if (entry->mark >= 0) {
        char markName[PATH_CAPACITY];
        NameWithSuffix(markName, entry->name, MARK_SUFFIX);
        unlinkat(trash.info, markName, 0);
        CloseIfOpen(&entry->mark);
    }
    return 0;
}

// Ends an entry: its mark goes, after the folders are synced so that the
// entry is on the disk before its mark is gone. Where kept is false, or a
// folder can't be synced (the entry might not outlive a power cut), its file
// and record go first; returns whether it was kept, errno saying why not.
static bool EndEntry(const HomeTrash& trash, TrashEntry* entry, bool kept) {
    if (entry->mark < 0) {
        return false;
    }
    char other[PATH_CAPACITY];
    if (kept && !(SyncFile(trash.files) && SyncFile(trash.info))) {
        kept = false;
    }
    int failure = errno;
    if (!kept) {
        unlinkat(trash.files, entry->name, 0);
        NameWithSuffix(other, entry->name, RECORD_SUFFIX);
        unlinkat(trash.info, other, 0);
    }
    NameWithSuffix(other, entry->name, MARK_SUFFIX);
    unlinkat(trash.info, other, 0);
    CloseIfOpen(&entry->mark);
    errno = failure;
    return kept;
}

static void TellWhere(const HomeTrash& trash, const TrashEntry& entry, TrashOutcome* outcome) {
    char where[PATH_CAPACITY];
    AddLine(outcome, "The old file went to the trash: ",
            PathIn(trash.files, entry.name, where, sizeof where) ? where : entry.name);
}

int BeginExchangedEntry(const HomeTrash& trash, int image, int folder, const char* originalName, TrashEntry* entry,
                        TrashOutcome* outcome) {
    entry->mark = -1;
    static char path[PATH_CAPACITY];
    struct stat status;
    if (!PathIn(folder, originalName, path, sizeof path) || fstat(image, &status) != 0) {
        return NotKept(outcome, NO_FOLDER_PATH);
    }
    char what[64];
    snprintf(what, sizeof what, "exchange %" PRIu64 "\n", static_cast<uint64_t>(status.st_ino));
    const char* why = NO_FREE_NAME;
    for (int attempt = 1; ReserveEntry(trash, originalName, path, what, attempt, entry, &why) != 0; ++attempt) {
        if (NameUnnamedFile(image, trash.files, entry->name)) {
            return 1;
        }
        int failure = errno;
        EndEntry(trash, entry, false);
        if (failure != EEXIST) {
            return NotKept(outcome, TrashFailure(failure));
        }
    }
    return NotKept(outcome, why);
}

void SettleExchangedEntry(const HomeTrash& trash, TrashEntry* entry, TrashOutcome* outcome) {
    // The old file is in the trash now, whatever a folder's sync says.
    SyncFile(trash.files);
    SyncFile(trash.info);
    char mark[PATH_CAPACITY];
    NameWithSuffix(mark, entry->name, MARK_SUFFIX);
    unlinkat(trash.info, mark, 0);
    CloseIfOpen(&entry->mark);
    TellWhere(trash, *entry, outcome);
}

void DropExchangedEntry(const HomeTrash& trash, TrashEntry* entry) {
    EndEntry(trash, entry, false);
}

// Which file a failed copy failed on, where the system tells.
enum CopySide { COPY_READ, COPY_WRITE, COPY_EITHER };

// Copies the file's bytes from its start into the copy. Returns false, errno
// saying why and *side which file failed, on any failure.
static bool CopyBytes(int source, int copy, CopySide* side) {
    off_t in = 0;
    off_t out = 0;
    *side = COPY_EITHER;
    for (;;) {
        ssize_t moved = copy_file_range(source, &in, copy, &out, 1 << 30, 0);
        if (moved == 0) {
            return true;
        }
        if (moved < 0 && errno != EINTR) {
            break;
        }
    }
    // Where the system can't copy between these two files itself, a plain
    // copy goes on from where it stopped.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    static char chunk[65536];
    for (;;) {
        ssize_t got = pread(source, chunk, sizeof chunk, in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            *side = COPY_READ;
            return got == 0;
        }
        if (!WriteWholeAt(copy, static_cast<uint64_t>(out), chunk, static_cast<size_t>(got))) {
            *side = COPY_WRITE;
            return false;
        }
        in += got;
        out += got;
    }
}

// Puts a whole copy of the open regular file into the trash: for the user
// alone, with the file's times, synced before its mark goes.
static int PutCopyInTrash(const HomeTrash& trash, int source, const char* name, const char* recordedPath,
                          TrashOutcome* outcome) {
    struct stat file;
    if (fstat(source, &file) != 0 || !S_ISREG(file.st_mode)) {
        return NotKept(outcome, NOT_READABLE);
    }
    TrashEntry entry;
    entry.mark = -1;
    const char* why = NO_FREE_NAME;
    if (!ReserveEntry(trash, name, recordedPath, "copy\n", 1, &entry, &why)) {
        return NotKept(outcome, why);
    }
    int copy = openat(trash.files, entry.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const struct timespec times[2] = {file.st_atim, file.st_mtim};
    CopySide side = COPY_WRITE;
    bool whole = copy >= 0 && CopyBytes(source, copy, &side);
    if (whole) {
        side = COPY_WRITE;  // the copy's own steps from here
        whole = futimens(copy, times) == 0 && SyncFile(copy);
    }
    int failure = errno;
    // Some file systems tell a write's failure only at the close.
    if (copy >= 0 && close(copy) != 0 && whole) {
        failure = errno;
        whole = false;
    }
    bool kept = EndEntry(trash, &entry, whole);
    if (whole && !kept) {
        failure = errno;  // a folder's sync
    }
    if (!kept) {
        bool disk = failure == EIO;
        return NotKept(outcome, side == COPY_READ                 ? NOT_READABLE
                                : side == COPY_EITHER && disk ? "a disk reported an error during the copy"
                                                              : TrashFailure(failure));
    }
    TellWhere(trash, entry, outcome);
    return 1;
}

int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome) {
    outcome->notice[0] = '\0';
    outcome->notKept = nullptr;
    static char path[PATH_CAPACITY];
    if (!PathIn(folder, originalName, path, sizeof path)) {
        return NotKept(outcome, NO_FOLDER_PATH);
    }
    // A file open for writing only is opened again, for reading.
    int source = file;
    if ((fcntl(file, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", file);
        source = open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (source < 0) {
            return NotKept(outcome, NOT_READABLE);
        }
    }
    HomeTrash trash;
    int put = OpenHomeTrash(&trash, outcome) && PutCopyInTrash(trash, source, originalName, path, outcome);
    CloseHomeTrash(&trash);
    if (source != file) {
        close(source);
    }
    return put;
}

int LockReplacingByCopy(const HomeTrash& trash) {
    constexpr int WAIT_MILLISECONDS = 5000;
    constexpr int PAUSE_MILLISECONDS = 10;
    int top = openat(trash.files, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int lock = top >= 0 && IsUsersFolder(top)
                   ? openat(top, "replacing.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)
                   : -1;
    int failure = errno;
    CloseIfOpen(&top);
    struct stat status;
    if (lock >= 0 && (fstat(lock, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())) {
        CloseIfOpen(&lock);
        failure = EACCES;
    }
    for (int waited = 0; lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0; waited += PAUSE_MILLISECONDS) {
        if (waited >= WAIT_MILLISECONDS) {
            CloseIfOpen(&lock);
            failure = EBUSY;
            break;
        }
        const struct timespec pause = {0, PAUSE_MILLISECONDS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    errno = failure;
    return lock;
}
