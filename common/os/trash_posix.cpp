// The trash on Linux, in the freedesktop.org Trash layout that the desktops
// share: a folder "files" that holds the trashed files, and a folder "info"
// with one NAME.trashinfo record per file, saying where it stood and when,
// from which the desktop's "Restore" puts it back.
//
// Every trash folder that takes a file is the user's alone (0700): a file
// renamed into it keeps its own rights, and nobody else may pass the folder
// to use them. One found open to others is made private; one that can't be
// takes only a copy that the user alone may read.
//
// Order: the file is in the trash, synced, before its record, and a copy or a
// record appears under its name only once it is whole (made unnamed, then
// linked in). So a run killed at any moment leaves no record without its file
// and no half-made file in the trash; at worst a file without its record.
#include "trash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "language.h"
#include "path_walk.h"
#include "report_text.h"

// Readable names tried in a trash: NAME, then "STEM 2.EXT" and on; after them,
// names marked with the process and the time, which only a name planted on
// purpose could take.
constexpr int READABLE_NAME_TRIES = 100;
constexpr int MARKED_NAME_TRIES = 100;

constexpr const char* RECORD_SUFFIX = ".trashinfo";

// The longest extension kept whole when a name is shortened to fit.
constexpr size_t LONGEST_KEPT_EXTENSION = 32;

// Links followed on the way to the home trash, as the system does.
constexpr int LINK_HOPS = 40;

// Folders made on the way to the home trash at most: ~/.local/share/Trash
// from a bare home, and a little more.
constexpr int FOLDERS_MADE_ON_THE_WAY = 8;

// Folders climbed from a file to the top of its mount at most.
constexpr int DEEPEST_FOLDER = static_cast<int>(PATH_CAPACITY / 2);

// Why a file is not in the trash, said after the outcome.
constexpr const char* NO_TRASH = "there is no trash folder of the user's own";
constexpr const char* TRASH_NOT_USABLE = "the trash can't be used";
constexpr const char* CHANGED_DURING_RUN = "it was changed during the run";
constexpr const char* NO_FOLDER_PATH = "its folder's path can't be found";
constexpr const char* NOT_READABLE = "it can't be read";
constexpr const char* NO_FREE_NAME = "no name in the trash is free";
constexpr const char* NAME_DOES_NOT_FIT = "its name can't be given in the trash";

// The trash's two folders, held open.
struct TrashFolders {
    int files;
    int info;
    bool shared;  // others may still reach it: it takes only private copies
};

// What goes into the trash: the file folder/name, renamed in; or a copy,
// held open and still unnamed (temporaryName where the file system has no
// unnamed files).
struct Incoming {
    int folder;
    const char* name;
    int copy;
    char temporaryName[64];
};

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
    AddLine(outcome, "The old file could not be kept: ", Localized(why), ".");
    return 0;
}

// Why a write into the trash failed, in a few words.
static const char* WriteFailure(int failure) {
    if (failure == ENOSPC || failure == EDQUOT) {
        return "the trash has no room for a copy";
    }
    return failure == EFBIG ? "a copy would pass the file-size limit" : "the trash can't be written";
}

static bool IsUsersFolder(int folder) {
    struct stat status;
    return fstat(folder, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

// Opens folder/name, a folder of the user's own and never a link; made for
// the user alone where it is missing, if mayMake.
static int OpenUsersFolderIn(int folder, const char* name, bool mayMake) {
    if (mayMake && mkdirat(folder, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    int opened = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened >= 0 && !IsUsersFolder(opened)) {
        close(opened);
        return -1;
    }
    return opened;
}

// Opens the folder that the absolute path names, the user's own. Its links
// are judged as every path's are; folders missing at its end are made, each
// only inside a folder of the user's own, so that no path into another
// user's folder, or into a shared one like /tmp, makes anything there.
static int OpenUsersPath(const char* path, int foldersToMake) {
    const char* name = nullptr;
    int linksLeft = LINK_HOPS;
    int parent = OpenFolderOf(AT_FDCWD, path, &name, &linksLeft);
    const char* slash = strrchr(path, '/');
    if (parent < 0 && foldersToMake > 0 && slash != nullptr && slash != path) {
        char above[PATH_CAPACITY];
        size_t length = static_cast<size_t>(slash - path);
        memcpy(above, path, length);
        above[length] = '\0';
        int made = OpenUsersPath(above, foldersToMake - 1);
        if (made >= 0) {
            close(made);
            linksLeft = LINK_HOPS;
            parent = OpenFolderOf(AT_FDCWD, path, &name, &linksLeft);
        }
    }
    if (parent < 0) {
        return -1;
    }
    int folder = OpenUsersFolderIn(parent, name, IsUsersFolder(parent));
    close(parent);
    return folder;
}

// The user's own trash folder, from XDG_DATA_HOME, else HOME; -1 where there
// is none.
static int OpenHomeTrash() {
    const char* dataHome = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    char path[PATH_CAPACITY];
    int written;
    if (dataHome != nullptr && dataHome[0] == '/') {
        written = snprintf(path, sizeof path, "%s/Trash", dataHome);
    } else if (home != nullptr && home[0] == '/') {
        written = snprintf(path, sizeof path, "%s/.local/share/Trash", home);
    } else {
        return -1;
    }
    return written > 0 && static_cast<size_t>(written) < sizeof path ? OpenUsersPath(path, FOLDERS_MADE_ON_THE_WAY)
                                                                      : -1;
}

// Where a folder is: its file system, its number there and its mount (where
// the system tells it).
struct Place {
    uint64_t device;
    uint64_t inode;
    uint64_t mount;
    bool mountKnown;
};

static bool Locate(int folder, Place* place) {
    struct statx facts;
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &facts) != 0) {
        return false;
    }
    place->device = (static_cast<uint64_t>(facts.stx_dev_major) << 32) | facts.stx_dev_minor;
    place->inode = facts.stx_ino;
    place->mountKnown = (facts.stx_mask & STATX_MNT_ID) != 0;
    place->mount = place->mountKnown ? facts.stx_mnt_id : 0;
    return true;
}

// One mount: a rename goes from one to the other. A bind mount of a folder
// shares its file system, yet takes no rename from outside it.
static bool OnOneMount(const Place& one, const Place& other) {
    return one.device == other.device && (!one.mountKnown || !other.mountKnown || one.mount == other.mount);
}

static bool OnOneMount(int one, int other) {
    Place onePlace, otherPlace;
    return Locate(one, &onePlace) && Locate(other, &otherPlace) && OnOneMount(onePlace, otherPlace);
}

// The trash at the top of the mount that holds the folder: the user's own
// folder in the administrator's .Trash (root's, sticky, no link), else the
// user's own .Trash-UID. depth is set to the number of folders from the top
// down to the folder.
static int OpenTopTrash(int folder, int* depth) {
    *depth = 0;
    int top = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    Place here;
    if (top < 0 || !Locate(top, &here)) {
        if (top >= 0) {
            close(top);
        }
        return -1;
    }
    while (*depth < DEEPEST_FOLDER) {
        int parent = openat(top, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        Place above;
        bool climbed = parent >= 0 && Locate(parent, &above) && OnOneMount(here, above) &&
                       !(above.device == here.device && above.inode == here.inode);
        if (!climbed) {
            if (parent >= 0) {
                close(parent);
            }
            break;
        }
        close(top);
        top = parent;
        here = above;
        ++*depth;
    }
    char user[32];
    snprintf(user, sizeof user, "%u", static_cast<unsigned>(geteuid()));
    int trash = -1;
    int shared = openat(top, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (shared >= 0 && fstat(shared, &status) == 0 && status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0) {
        trash = OpenUsersFolderIn(shared, user, true);
    }
    if (shared >= 0) {
        close(shared);
    }
    if (trash < 0) {
        char own[48];
        snprintf(own, sizeof own, ".Trash-%s", user);
        trash = OpenUsersFolderIn(top, own, true);
    }
    close(top);
    return trash;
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

static void CloseTrash(TrashFolders* trash) {
    for (int* folder : {&trash->files, &trash->info}) {
        if (*folder >= 0) {
            close(*folder);
        }
        *folder = -1;
    }
}

// Opens the trash's two folders, made where they are missing, and keeps all
// three private; a line says so where one was open.
static bool OpenTrashFolders(int trash, TrashFolders* folders, TrashOutcome* outcome) {
    folders->files = OpenUsersFolderIn(trash, "files", true);
    folders->info = OpenUsersFolderIn(trash, "info", true);
    if (folders->files < 0 || folders->info < 0) {
        CloseTrash(folders);
        return false;
    }
    bool madePrivate = false;
    bool privateTrash = KeepPrivate(trash, &madePrivate);
    bool privateFiles = KeepPrivate(folders->files, &madePrivate);
    bool privateInfo = KeepPrivate(folders->info, &madePrivate);
    folders->shared = !(privateTrash && privateFiles && privateInfo);
    char path[PATH_CAPACITY];
    if (madePrivate && PathOfFolder(trash, path, sizeof path)) {
        AddLine(outcome, "The trash was open to others and is now yours alone: ", path);
    }
    return true;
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

static bool Exists(int folder, const char* name) {
    struct stat status;
    return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A new file in the folder for the user alone, without a name until it is
// whole; where the file system has none such, under a name of the run's own
// (temporaryName), removed again at the end.
static int CreateUnnamed(int folder, char* temporaryName, size_t capacity) {
    temporaryName[0] = '\0';
    int file = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return file;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(temporaryName, capacity, ".unnamed-%lx-%lx", static_cast<unsigned long>(getpid()),
             static_cast<unsigned long>(now.tv_nsec));
    file = openat(folder, temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        temporaryName[0] = '\0';
    }
    return file;
}

// Gives an unnamed file its name in the folder, never replacing one.
static int GiveName(int file, const char* temporaryName, int folder, const char* name) {
    if (temporaryName[0] != '\0') {
        return linkat(folder, temporaryName, folder, name, 0);
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW);
}

static void DropUnnamed(int file, const char* temporaryName, int folder) {
    int failure = errno;
    close(file);
    if (temporaryName[0] != '\0') {
        unlinkat(folder, temporaryName, 0);
    }
    errno = failure;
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

// Writes the record of where the file stood, whole and synced, under
// recordName in the info folder. 1: written; -1: the name is taken; 0:
// failed (errno says why).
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
    char temporaryName[64];
    int record = CreateUnnamed(info, temporaryName, sizeof temporaryName);
    if (record < 0) {
        return 0;
    }
    // A short write of a record this small is a disk out of room.
    ssize_t written = write(record, text, length);
    if (written >= 0 && static_cast<size_t>(written) < length) {
        errno = ENOSPC;
    }
    bool named = written == static_cast<ssize_t>(length) && fsync(record) == 0 &&
                 GiveName(record, temporaryName, info, recordName) == 0;
    int failure = errno;
    // Some file systems tell a write's failure only at the close.
    if (close(record) != 0 && named) {
        failure = errno;
        unlinkat(info, recordName, 0);
        named = false;
    }
    if (temporaryName[0] != '\0') {
        unlinkat(info, temporaryName, 0);
    }
    errno = failure;
    if (!named) {
        return errno == EEXIST ? -1 : 0;
    }
    if (fsync(info) != 0 && errno != EINVAL) {
        failure = errno;
        unlinkat(info, recordName, 0);
        errno = failure;
        return 0;
    }
    return 1;
}

// Puts the incoming file into the trash under a name free in both folders,
// then its record of recordedPath. Returns 1 once both are there, with the
// notice line; else 0, why set, and nothing left in the trash: a copy is
// removed, a renamed file goes back where it was.
static int PutInTrash(const TrashFolders& trash, Incoming& incoming, const char* name, const char* recordedPath,
                      TrashOutcome* outcome, const char** why) {
    bool copy = incoming.copy >= 0;
    // NAME.trashinfo must fit in the info folder, NAME in the files folder.
    size_t longest = LongestName(trash.info) - strlen(RECORD_SUFFIX);
    size_t longestFile = LongestName(trash.files);
    longest = longest < longestFile ? longest : longestFile;
    char placed[PATH_CAPACITY] = "";  // the file's name in the files folder, once it is there
    *why = NO_FREE_NAME;
    for (int attempt = 1; attempt <= READABLE_NAME_TRIES + MARKED_NAME_TRIES; ++attempt) {
        char candidate[PATH_CAPACITY];
        char recordName[PATH_CAPACITY];
        if (!TrashName(name, attempt, longest, candidate, sizeof candidate) ||
            snprintf(recordName, sizeof recordName, "%s%s", candidate, RECORD_SUFFIX) >=
                static_cast<int>(sizeof recordName)) {
            *why = NAME_DOES_NOT_FIT;
            break;
        }
        if (Exists(trash.info, recordName) || Exists(trash.files, candidate)) {
            continue;
        }
        int moved = placed[0] != '\0' ? renameat2(trash.files, placed, trash.files, candidate, RENAME_NOREPLACE)
                    : copy
                        ? GiveName(incoming.copy, incoming.temporaryName, trash.files, candidate)
                        : renameat2(incoming.folder, incoming.name, trash.files, candidate, RENAME_NOREPLACE);
        if (moved != 0 && errno == EEXIST) {
            continue;
        }
        if (moved != 0) {
            *why = errno == ENOENT && placed[0] == '\0' ? CHANGED_DURING_RUN : WriteFailure(errno);
            break;
        }
        memcpy(placed, candidate, strlen(candidate) + 1);
        // The file's name is on the disk before the record that points to it.
        if (fsync(trash.files) != 0 && errno != EINVAL) {
            *why = WriteFailure(errno);
            break;
        }
        // A copy is closed before its record: some file systems tell a
        // write's failure only then.
        if (incoming.copy >= 0) {
            int closed = close(incoming.copy);
            incoming.copy = -1;
            if (closed != 0) {
                *why = WriteFailure(errno);
                break;
            }
        }
        int recorded = WriteRecord(trash.info, recordName, recordedPath);
        if (recorded > 0) {
            char where[PATH_CAPACITY];
            AddLine(outcome, "The old file went to the trash: ",
                    PathIn(trash.files, placed, where, sizeof where) ? where : placed);
            return 1;
        }
        if (recorded == 0) {
            *why = WriteFailure(errno);
            break;
        }
    }
    if (placed[0] != '\0' && copy) {
        unlinkat(trash.files, placed, 0);
    } else if (placed[0] != '\0') {
        renameat2(trash.files, placed, incoming.folder, incoming.name, RENAME_NOREPLACE);
    }
    return 0;
}

// Copies the file's bytes from its start into the copy. Returns false, errno
// saying why, on any failure.
static bool CopyBytes(int source, int copy) {
    off_t in = 0;
    off_t out = 0;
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
            return got == 0;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = pwrite(copy, chunk + done, static_cast<size_t>(got - done), out);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                if (put == 0) {
                    errno = ENOSPC;
                }
                return false;
            }
            done += put;
            out += put;
        }
        in += got;
    }
}

// Puts a whole copy of the open regular file into the trash: for the user
// alone, with the file's times, synced before it gets its name.
static int PutCopyInTrash(const TrashFolders& trash, int source, const char* name, const char* recordedPath,
                          TrashOutcome* outcome, const char** why) {
    struct stat file;
    if (fstat(source, &file) != 0 || !S_ISREG(file.st_mode)) {
        *why = NOT_READABLE;
        return 0;
    }
    Incoming incoming = {-1, nullptr, -1, ""};
    incoming.copy = CreateUnnamed(trash.files, incoming.temporaryName, sizeof incoming.temporaryName);
    if (incoming.copy < 0) {
        *why = WriteFailure(errno);
        return 0;
    }
    const struct timespec times[2] = {file.st_atim, file.st_mtim};
    bool whole = CopyBytes(source, incoming.copy) && futimens(incoming.copy, times) == 0 && fsync(incoming.copy) == 0;
    if (!whole) {
        *why = WriteFailure(errno);
        DropUnnamed(incoming.copy, incoming.temporaryName, trash.files);
        return 0;
    }
    int put = PutInTrash(trash, incoming, name, recordedPath, outcome, why);
    DropUnnamed(incoming.copy, incoming.temporaryName, trash.files);
    return put;
}

// Puts folder/name into the trash: renamed where the trash is private, else
// (or byCopy) as a private copy, after which the file is removed.
static int MoveIntoTrash(int trash, int folder, const char* name, const char* displayName, const char* recordedPath,
                         bool byCopy, TrashOutcome* outcome, const char** why) {
    TrashFolders folders;
    if (!OpenTrashFolders(trash, &folders, outcome)) {
        *why = TRASH_NOT_USABLE;
        return 0;
    }
    int put = 0;
    if (!folders.shared && !byCopy) {
        Incoming incoming = {folder, name, -1, ""};
        put = PutInTrash(folders, incoming, displayName, recordedPath, outcome, why);
    } else {
        int source = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (source < 0) {
            *why = errno == ENOENT ? CHANGED_DURING_RUN : NOT_READABLE;
        } else {
            put = PutCopyInTrash(folders, source, displayName, recordedPath, outcome, why);
            close(source);
        }
        if (put) {
            unlinkat(folder, name, 0);
        }
    }
    CloseTrash(&folders);
    return put;
}

int TrashDisplacedFile(int folder, const char* name, const char* originalName, TrashOutcome* outcome) {
    outcome->notice[0] = '\0';
    struct stat file;
    if (fstatat(folder, name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
        return NotKept(outcome, CHANGED_DURING_RUN);
    }
    static char path[PATH_CAPACITY];
    if (!PathIn(folder, originalName, path, sizeof path)) {
        return NotKept(outcome, NO_FOLDER_PATH);
    }
    int home = OpenHomeTrash();
    if (home < 0) {
        // Nor at the top of a file system instead: a trash the user never looks in.
        return NotKept(outcome, NO_TRASH);
    }
    const char* why = TRASH_NOT_USABLE;
    bool sameMount = OnOneMount(home, folder);
    // Renamed into the home trash where the file's mount has it.
    int put = sameMount && MoveIntoTrash(home, folder, name, originalName, path, false, outcome, &why);
    // Else into the trash at the top of its own mount, where the path is
    // recorded from.
    if (!put && !sameMount && why != CHANGED_DURING_RUN) {
        int depth = 0;
        int top = OpenTopTrash(folder, &depth);
        const char* recorded = path + strlen(path);
        for (int folders = 0; folders <= depth && recorded > path;) {
            --recorded;
            folders += *recorded == '/' ? 1 : 0;
        }
        put = top >= 0 && MoveIntoTrash(top, folder, name, originalName, recorded + 1, false, outcome, &why);
        if (top >= 0) {
            close(top);
        }
    }
    // Else a private copy in the home trash; then the file goes.
    if (!put && why != CHANGED_DURING_RUN && S_ISREG(file.st_mode)) {
        put = MoveIntoTrash(home, folder, name, originalName, path, true, outcome, &why);
    }
    close(home);
    return put ? 1 : NotKept(outcome, why);
}

int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome) {
    outcome->notice[0] = '\0';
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
    int home = OpenHomeTrash();
    TrashFolders folders;
    const char* why = NO_TRASH;
    int put = 0;
    if (home >= 0 && !OpenTrashFolders(home, &folders, outcome)) {
        why = TRASH_NOT_USABLE;
    } else if (home >= 0) {
        put = PutCopyInTrash(folders, source, originalName, path, outcome, &why);
        CloseTrash(&folders);
    }
    if (home >= 0) {
        close(home);
    }
    if (source != file) {
        close(source);
    }
    return put ? 1 : NotKept(outcome, why);
}
