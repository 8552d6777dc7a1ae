// The operating-system layer for Linux and macOS: messages are lines on the
// standard streams, files are plain POSIX files, and an output replaces what
// stood under its name only once it is complete and on the disk.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cstdlib>
#include <ctime>
#include <cstring>

#include "output_replacement.h"
#include "slash_paths.h"
#include "system_files.h"
#include "temporary_names.h"

static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

// Whole images move in a few large reads and writes instead of many small
// ones. A run holds at most one input and one output stream open at a time.
constexpr size_t STREAM_BUFFER_SIZE = 65536;
static char inputBuffer[STREAM_BUFFER_SIZE];
static char outputBuffer[STREAM_BUFFER_SIZE];

// A standard stream that was closed when the process started: the number is
// held by /dev/null so that no file of the run takes it, and a message meant
// for it counts as not delivered.
static bool standardStreamWasClosed[3];

// The file the open input stream reads, so that no output name leads to it.
struct InputFile {
    bool known;
    dev_t device;
    ino_t inode;
    mode_t mode;
    uint32_t owner;
    uint32_t group;
};
static InputFile input;

// Where the input lies: its folder, and whether everyone may reach it there
// (every folder from it up to the top lets others through, and it is a file
// of its own, not a device, a FIFO or a file reached through the system's
// links to open files). An input out of others' reach is read by the running
// user alone wherever its image leaves the input's folder.
struct InputPlace {
    bool known;
    dev_t device;
    ino_t inode;
    bool reachable;
};
static InputPlace inputPlace;
static bool outputBesideInput = true;

// Whether everyone may pass through the folder and every folder above it.
static bool FoldersOpenToOthers(int folder) {
    int current = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        current = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
        struct stat here;
        struct stat above;
        int parent = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        bool passes = fstat(current, &here) == 0 && (here.st_mode & S_IXOTH) != 0;
        bool top = parent >= 0 && fstat(parent, &above) == 0 && above.st_dev == here.st_dev &&
                   above.st_ino == here.st_ino;
        close(current);
        if (!passes || parent < 0) {
            if (parent >= 0) {
                close(parent);
            }
            return false;
        }
        if (top) {
            close(parent);
            return true;
        }
        current = parent;
    }
    if (current >= 0) {
        close(current);
    }
    return false;
}

static void NoteInputPlace(int folder, bool throughSystemLink) {
    struct stat status;
    inputPlace.known = fstat(folder, &status) == 0;
    inputPlace.device = status.st_dev;
    inputPlace.inode = status.st_ino;
    inputPlace.reachable = inputPlace.known && !throughSystemLink && FoldersOpenToOthers(folder);
}

void NoteOutputFolder(SystemFile folder) {
    struct stat status;
    outputBesideInput = inputPlace.known && fstat(static_cast<int>(folder), &status) == 0 &&
                        status.st_dev == inputPlace.device && status.st_ino == inputPlace.inode;
}

// Whether only the running user counts as a reader of the input.
static bool InputOutOfOthersReach() {
    return !outputBesideInput && !(inputPlace.known && inputPlace.reachable);
}

// Longest wait for a run that writes the input in place.
constexpr unsigned INPUT_LOCK_WAIT_SECONDS = 3;

// An input whose lock is held longer is copied here and read from the copy,
// if it did not change while it was copied; tried a few times. Far larger
// than any image of either format.
constexpr int UNLOCKED_READ_ATTEMPTS = 5;
static char inputCopy[16 << 20];

// Holds an output that is written in place until the image is complete:
// larger than either image.
static char heldImage[1 << 20];

static void RemoveTemporaryAndEnd(int signalNumber) {
    int savedErrno = errno;
    RemoveActiveTemporaryFile();
    errno = savedErrno;
    // The handler was reset on entry: the signal now ends the process as it
    // would have without the handler.
    raise(signalNumber);
}

// Whether a signal ends a process unless it is handled: every one does but
// those whose default is to be ignored, to stop or to continue the process.
static bool EndsProcessByDefault(int signalNumber) {
    switch (signalNumber) {
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH:
#if defined(SIGINFO)
        case SIGINFO:
#endif
#if defined(__APPLE__) || defined(__FreeBSD__)
        case SIGIO:  // ignored by default there
#endif
            return false;
        default:
            return true;
    }
}

// The signals that end a run and are cleaned up after: every one that ends a
// process by default (the real-time ones included), but those that can't be
// handled (SIGKILL), those of a fault in the program itself, and those that
// the run turns into errors instead (SIGPIPE, SIGXFSZ).
static bool IsCleanUpSignal(int signalNumber) {
    switch (signalNumber) {
        case SIGKILL:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
        case SIGPIPE:
        case SIGXFSZ:
            return false;
        default:
            return EndsProcessByDefault(signalNumber);
    }
}

// The highest signal number there is.
#if defined(SIGRTMAX)
#define HIGHEST_SIGNAL SIGRTMAX
#else
#define HIGHEST_SIGNAL (NSIG - 1)
#endif

void PrepareProcess() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            standardStreamWasClosed[descriptor] = open("/dev/null", O_RDWR) == descriptor;
        }
    }
    // Failures to write become errors that the run reports, not a sudden end.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction cleanUp = {};
    cleanUp.sa_handler = RemoveTemporaryAndEnd;
    sigemptyset(&cleanUp.sa_mask);
    cleanUp.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int signalNumber = 1; signalNumber <= HIGHEST_SIGNAL; ++signalNumber) {
        struct sigaction previous;
        // A signal that the caller ignores (nohup) stays ignored; one that
        // the C library keeps for itself can't be had.
        if (IsCleanUpSignal(signalNumber) && sigaction(signalNumber, nullptr, &previous) == 0 &&
            previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &cleanUp, nullptr);
        }
    }
}

int ShowMessage(const char* caption, const char* text, MessageKind kind) {
    int descriptor = kind != MESSAGE_FAILURE ? STDOUT_FILENO : STDERR_FILENO;
    FILE* channel = kind != MESSAGE_FAILURE ? stdout : stderr;
    if (standardStreamWasClosed[descriptor]) {
        return 0;
    }
    bool written = fprintf(channel, "%s: %s\n", caption, text) >= 0;
    bool flushed = fflush(channel) == 0;
    return written && flushed && !ferror(channel) ? 1 : 0;
}

// One more line on standard error. The image is complete and its outcome has
// been told, so a notice that can't be written changes nothing of the run.
void ShowNotice(const char* caption, const char* text) {
    if (standardStreamWasClosed[STDERR_FILENO]) {
        return;
    }
    fprintf(stderr, "%s: %s\n", caption, text);
    fflush(stderr);
}

const char* FindPathExtension(const char* path) {
    return FindSlashPathExtension(path);
}

static void TakeFacts(const struct stat& status, FileFacts* facts);
#if defined(__linux__)
static void TakeInputAccess(int descriptor, mode_t mode);
#endif
static int OpenFolderOfPath(int start, const char* path, const char** name, int* linksLeft, bool judgeDestinations);

// Links followed from an input's name before giving up, as the system does.
constexpr int INPUT_LINK_HOPS = 40;

// Whether the folder is one of the system's views of its processes, where
// nobody else can plant a link.
static bool IsProcessFolder(int folder) {
#if defined(__linux__)
    struct statfs facts;
    return fstatfs(folder, &facts) == 0 && facts.f_type == PROC_SUPER_MAGIC;
#else
    (void)folder;
    return false;
#endif
}

// Opens the input for reading, following its links as the system would, but
// each only where the rule for shared folders allows it: the folders of the
// path one at a time, then each link under the name itself, read from its
// own folder. -1 on failure.
static int OpenInputFile(const char* path) {
    int linksLeft = INPUT_LINK_HOPS;
    const char* name = nullptr;
    int folder = OpenFolderOfPath(AT_FDCWD, path, &name, &linksLeft, false);
    char text[PATH_CAPACITY];
    char current[PATH_CAPACITY];
    while (folder >= 0) {
        size_t length = strlen(name);
        if (length >= sizeof current) {
            break;
        }
        memcpy(current, name, length + 1);  // name may point into text, read anew below
        struct stat status;
        if (fstatat(folder, current, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) {
            // Not a link when it was looked at, and never followed as one.
            int descriptor = openat(folder, current, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            NoteInputPlace(folder, false);
            close(folder);
            return descriptor;
        }
        if (IsProcessFolder(folder)) {
            // The system's own links to open files (/proc/self/fd/N, say) name
            // no path that could be read and followed: the system follows them.
            int descriptor = openat(folder, current, O_RDONLY | O_NOCTTY | O_CLOEXEC);
            NoteInputPlace(folder, true);
            close(folder);
            return descriptor;
        }
        FileFacts link;
        FolderFacts holder;
        TakeFacts(status, &link);
        int next = -1;
        if (--linksLeft >= 0 && ProbeFolder(folder, &holder) && MayFollowLink(holder, link, RunningUser()) &&
            ReadLinkText(folder, current, link, text, sizeof text)) {
            next = OpenFolderOfPath(folder, text, &name, &linksLeft, false);
        }
        close(folder);
        folder = next;
    }
    if (folder >= 0) {
        close(folder);
    }
    return -1;
}

static bool ReadWhole(int descriptor, char* bytes, size_t size, off_t offset);

static const struct timespec& ModificationTime(const struct stat& status) {
#if defined(__APPLE__)
    return status.st_mtimespec;
#else
    return status.st_mtim;
#endif
}

static const struct timespec& ChangeTime(const struct stat& status) {
#if defined(__APPLE__)
    return status.st_ctimespec;
#else
    return status.st_ctim;
#endif
}

static bool SameTime(const struct timespec& one, const struct timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// Where a file system's times advance only with the clock's tick, a change
// made during a read can leave a time that was already there before it: only
// a file last changed well before the read began is known not to have changed
// during it.
constexpr int64_t SETTLED_NANOSECONDS = 100 * 1000 * 1000;

static bool ChangedWellBefore(const struct timespec& change, const struct timespec& moment) {
    int64_t changed = static_cast<int64_t>(change.tv_sec) * 1000000000 + change.tv_nsec;
    int64_t then = static_cast<int64_t>(moment.tv_sec) * 1000000000 + moment.tv_nsec;
    return changed + SETTLED_NANOSECONDS <= then;
}

// Copies the whole file into inputCopy without its lock, and keeps the copy
// only when the file stayed as it was while it was read: the same file, the
// same length, the same modification and change times, last changed well
// before the read. Tried a few times; false when the file kept changing, or
// is larger than the copy can hold.
// Whether the file, read a second time, holds the same bytes: a writer that
// maps the file into memory changes it without its times showing it.
static bool ReadsAgainAs(int descriptor, const char* bytes, size_t length) {
    static char again[65536];
    for (size_t offset = 0; offset < length; offset += sizeof again) {
        size_t size = length - offset < sizeof again ? length - offset : sizeof again;
        if (!ReadWhole(descriptor, again, size, static_cast<off_t>(offset)) || memcmp(again, bytes + offset, size) != 0) {
            return false;
        }
    }
    return true;
}

static bool CopyUnchangingFile(int descriptor, struct stat* status) {
    for (int attempt = 0; attempt < UNLOCKED_READ_ATTEMPTS; ++attempt) {
        struct stat before, after;
        struct timespec started;
        if (clock_gettime(CLOCK_REALTIME, &started) != 0 || fstat(descriptor, &before) != 0 || before.st_size < 0 ||
            static_cast<uint64_t>(before.st_size) > sizeof inputCopy) {
            return false;
        }
        size_t length = static_cast<size_t>(before.st_size);
        bool read = ReadWhole(descriptor, inputCopy, length, 0) && ReadsAgainAs(descriptor, inputCopy, length);
        if (read && fstat(descriptor, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
            after.st_size == before.st_size && SameTime(ModificationTime(after), ModificationTime(before)) &&
            SameTime(ChangeTime(after), ChangeTime(before)) && ChangedWellBefore(ChangeTime(after), started)) {
            *status = after;
            return true;
        }
        struct timespec pause = {0, SETTLED_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }
    return false;
}

FILE* OpenInputStream(const char* path) {
    input.known = false;
    inputPlace.known = false;
    int descriptor = OpenInputFile(path);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        inputPlace.reachable = false;  // a device's or a FIFO's readers are not its bits' to tell
    }
#if defined(__linux__)
    TakeInputAccess(descriptor, status.st_mode);
#endif
    FILE* stream = nullptr;
    // A run writing the file in place is waited for, so that what is read is
    // one whole version of it. A lock held longer (by anyone who may read the
    // file) can't keep the run from reading: the file is copied instead, and
    // the copy read if the file did not change meanwhile.
    if (S_ISREG(status.st_mode) && !LockWithTimeLimit(descriptor, false, INPUT_LOCK_WAIT_SECONDS)) {
        bool copied = CopyUnchangingFile(descriptor, &status);
        close(descriptor);
        stream = copied ? fmemopen(inputCopy, static_cast<size_t>(status.st_size), "rb") : nullptr;
    } else {
        stream = fdopen(descriptor, "rb");
        if (stream == nullptr) {
            close(descriptor);
        }
    }
    if (stream == nullptr) {
        return nullptr;
    }
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    input = {true, status.st_dev, status.st_ino, status.st_mode, static_cast<uint32_t>(status.st_uid),
             static_cast<uint32_t>(status.st_gid)};
    return stream;
}

bool IsTheOpenInput(const FileFacts& facts) {
    return input.known && facts.device == static_cast<uint64_t>(input.device) &&
           facts.identity == static_cast<uint64_t>(input.inode);
}

// Descriptors that only name a file or folder, for looking things up in it;
// they need no right to read it.
#if defined(O_PATH)
constexpr int NAMING_ONLY = O_PATH;
#elif defined(O_SEARCH)
constexpr int NAMING_ONLY = O_SEARCH;
#else
constexpr int NAMING_ONLY = O_RDONLY;
#endif

// Opens the folder that path names, read from the folder start, one
// component at a time, so that every link on the way is seen, counted and
// judged by the rule for shared folders, and on an output's way also by where
// it leads (judgeDestinations). -1 on failure.
static int OpenFolderPath(int start, const char* path, int* linksLeft, bool judgeDestinations) {
    int folder = openat(path[0] == '/' ? AT_FDCWD : start, path[0] == '/' ? "/" : ".",
                        NAMING_ONLY | O_DIRECTORY | O_CLOEXEC);
    char component[PATH_CAPACITY];
    const char* cursor = path;
    while (folder >= 0) {
        while (*cursor == '/') {
            ++cursor;
        }
        size_t length = strcspn(cursor, "/");
        if (length == 0) {
            return folder;
        }
        memcpy(component, cursor, length);
        component[length] = '\0';
        cursor += length;
        if (strcmp(component, ".") == 0) {
            continue;
        }
        struct stat status;
        int next = -1;
        if (fstatat(folder, component, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            FileFacts link;
            FolderFacts holder;
            char text[PATH_CAPACITY];
            TakeFacts(status, &link);
            if (--*linksLeft >= 0 && ProbeFolder(folder, &holder) && MayFollowLink(holder, link, RunningUser()) &&
                ReadLinkText(folder, component, link, text, sizeof text)) {
                next = OpenFolderPath(folder, text, linksLeft, judgeDestinations);
            }
            struct stat destination;
            if (next >= 0 && judgeDestinations &&
                (fstat(next, &destination) != 0 || !MayLeadTo(link, static_cast<uint32_t>(destination.st_uid), RunningUser()))) {
                close(next);
                next = -1;
            }
        } else {
            // Not a link when it was looked at, and never followed as one.
            next = openat(folder, component, NAMING_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(folder);
        folder = next;
    }
    return -1;
}

// OpenFolderOf, for an output's way (judgeDestinations) or an input's.
static int OpenFolderOfPath(int start, const char* path, const char** name, int* linksLeft, bool judgeDestinations) {
    const char* lastSlash = strrchr(path, '/');
    char folderPath[PATH_CAPACITY];
    if (lastSlash == nullptr) {
        memcpy(folderPath, ".", 2);
        *name = path;
    } else {
        size_t length = lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
        if (length >= sizeof folderPath) {
            return -1;
        }
        memcpy(folderPath, path, length);
        folderPath[length] = '\0';
        *name = lastSlash + 1;
    }
    // A name that is no file of its own ("", ".", "..") can't be replaced.
    if (strcmp(*name, "") == 0 || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        return -1;
    }
    return OpenFolderPath(start, folderPath, linksLeft, judgeDestinations);
}

SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, int* linksLeft) {
    int start = folder == NO_SYSTEM_FILE ? AT_FDCWD : static_cast<int>(folder);
    int descriptor = OpenFolderOfPath(start, path, name, linksLeft, true);
    return descriptor >= 0 ? descriptor : NO_SYSTEM_FILE;
}

static FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return FILE_REGULAR;
    if (S_ISDIR(mode)) return FILE_DIRECTORY;
    if (S_ISLNK(mode)) return FILE_LINK;
    if (S_ISFIFO(mode)) return FILE_FIFO;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FILE_DEVICE;
    return FILE_OTHER;
}

static void TakeFacts(const struct stat& status, FileFacts* facts) {
    facts->kind = KindOf(status.st_mode);
    facts->device = static_cast<uint64_t>(status.st_dev);
    facts->identity = static_cast<uint64_t>(status.st_ino);
    facts->links = static_cast<uint32_t>(status.st_nlink);
    facts->owner = static_cast<uint32_t>(status.st_uid);
    facts->group = static_cast<uint32_t>(status.st_gid);
    facts->mode = static_cast<uint32_t>(status.st_mode & 07777);
}

static bool SameFile(const struct stat& status, const FileFacts& facts) {
    return static_cast<uint64_t>(status.st_dev) == facts.device &&
           static_cast<uint64_t>(status.st_ino) == facts.identity;
}

int ProbeName(SystemFile folder, const char* name, FileFacts* facts) {
    struct stat status;
    if (fstatat(static_cast<int>(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            *facts = FileFacts{};
            facts->kind = FILE_ABSENT;
            return 1;
        }
        return 0;
    }
    TakeFacts(status, facts);
    return 1;
}

int ProbeFolder(SystemFile folder, FolderFacts* facts) {
    struct stat status;
    if (fstat(static_cast<int>(folder), &status) != 0) {
        return 0;
    }
    bool sticky = (status.st_mode & S_ISVTX) != 0;
    facts->sticky = sticky;
    facts->othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts->owner = static_cast<uint32_t>(status.st_uid);
    return 1;
}

uint32_t RunningUser() {
    return static_cast<uint32_t>(geteuid());
}

int ReadLinkText(SystemFile folder, const char* name, const FileFacts& link, char* text, size_t capacity) {
    ssize_t length;
#if defined(O_PATH)
    // The link itself is held while it is read, so that the text read is the
    // one of the link that was looked at.
    int descriptor = openat(static_cast<int>(folder), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;
    }
    struct stat status;
    length = fstat(descriptor, &status) == 0 && SameFile(status, link) ? readlinkat(descriptor, "", text, capacity)
                                                                        : -1;
    close(descriptor);
#else
    (void)link;
    length = readlinkat(static_cast<int>(folder), name, text, capacity);
#endif
    if (length <= 0 || static_cast<size_t>(length) >= capacity) {
        return 0;
    }
    text[length] = '\0';
    return 1;
}

SystemFile OpenExistingForWriting(SystemFile folder, const char* name, const FileFacts& expected) {
    // A FIFO that nobody reads refuses at once instead of waiting for a reader.
    int descriptor =
        openat(static_cast<int>(folder), name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return NO_SYSTEM_FILE;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !SameFile(status, expected) ||
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(descriptor);
        return NO_SYSTEM_FILE;
    }
    return descriptor;
}

SystemFile CreateBeside(SystemFile folder, const char* name, char* temporaryName, size_t capacity, bool* refused) {
    *refused = false;
    static unsigned attempt;
    for (int tries = 0; tries < 100; ++tries) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char suffix[40];
        snprintf(suffix, sizeof suffix, ".%lx%lx%x", static_cast<unsigned long>(getpid()),
                 static_cast<unsigned long>(now.tv_nsec), ++attempt);
        if (!TemporaryNameBeside(name, "/", suffix, temporaryName, capacity)) {
            return NO_SYSTEM_FILE;
        }
        int descriptor = openat(static_cast<int>(folder), temporaryName,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            return descriptor;
        }
        if (errno != EEXIST) {
            *refused = errno == EACCES || errno == EPERM || errno == EROFS;
            return NO_SYSTEM_FILE;
        }
    }
    return NO_SYSTEM_FILE;
}

// Who may read the open input, as far as the run needs to know it: whether a
// given user or group may, and whether everyone else (the others' class)
// may. A user or group the input names without reading rights is shut out of
// what is made of it too.
#if defined(__linux__)
// The input's access ACL, or its permission bits in the form of one.
static acl_t inputAccess;
// Whether its mask, if it has one, lets read.
static bool inputMaskReads;

static bool Reads(acl_entry_t entry) {
    acl_permset_t permissions;
    return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_READ) == 1;
}


// The user or group an entry names (ACL_USER, ACL_GROUP).
static uint32_t QualifierOf(acl_entry_t entry) {
    void* qualifier = acl_get_qualifier(entry);
    uint32_t id = qualifier != nullptr ? *static_cast<uint32_t*>(qualifier) : UINT32_MAX;
    acl_free(qualifier);
    return id;
}

// Whether an entry of the input's ACL lets those it stands for read, the
// mask applied.
static bool EntryReads(acl_entry_t entry, acl_tag_t tag) {
    bool masked = tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ;
    return Reads(entry) && (!masked || inputMaskReads);
}

// Whether every group the input names, its own included, and the others'
// class may read it: then anyone not named as a user may.
static bool InputGroupsAndOthersRead() {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            return false;
        }
        if ((tag == ACL_GROUP_OBJ || tag == ACL_GROUP || tag == ACL_OTHER) && !EntryReads(entry, tag)) {
            return false;
        }
    }
    return true;
}

static bool InputUserReads(uint32_t user) {
    if (InputOutOfOthersReach()) {
        return user == static_cast<uint32_t>(geteuid());
    }
    if (inputAccess == nullptr) {
        return true;
    }
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 &&
            ((tag == ACL_USER_OBJ && user == input.owner) || (tag == ACL_USER && QualifierOf(entry) == user))) {
            return EntryReads(entry, tag);
        }
    }
    return InputGroupsAndOthersRead();
}

static bool InputGroupReads(uint32_t group) {
    if (InputOutOfOthersReach()) {
        return false;
    }
    if (inputAccess == nullptr || InputGroupsAndOthersRead()) {
        return true;
    }
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 &&
            ((tag == ACL_GROUP_OBJ && group == input.group) || (tag == ACL_GROUP && QualifierOf(entry) == group))) {
            return EntryReads(entry, tag);
        }
    }
    return false;
}

static bool InputOthersRead() {
    if (InputOutOfOthersReach()) {
        return false;
    }
    if (inputAccess == nullptr) {
        return true;
    }
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_OTHER) {
            return Reads(entry);
        }
    }
    return false;
}

static void TakeInputAccess(int descriptor, mode_t mode) {
    acl_free(inputAccess);
    inputAccess = acl_get_fd(descriptor);
    if (inputAccess == nullptr) {
        inputAccess = acl_from_mode(mode);  // a file system without ACLs
    }
    inputMaskReads = true;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) {
            inputMaskReads = Reads(entry);
        }
    }
}

// The entry of the ACL for the tag and user or group, made (with no rights)
// where there is none. False when it can't be had.
static bool FindOrMakeEntry(acl_t* access, acl_tag_t wanted, uint32_t id, acl_entry_t* found) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(*access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == wanted &&
            (tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_OTHER || QualifierOf(entry) == id)) {
            *found = entry;
            return true;
        }
    }
    acl_permset_t none;
    if (acl_create_entry(access, &entry) != 0 || acl_set_tag_type(entry, wanted) != 0 ||
        acl_set_qualifier(entry, &id) != 0 || acl_get_permset(entry, &none) != 0 || acl_clear_perms(none) != 0 ||
        acl_set_permset(entry, none) != 0) {
        return false;
    }
    *found = entry;
    return true;
}

static void TakeAwayRights(acl_entry_t entry) {
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) == 0) {
        acl_clear_perms(permissions);
        acl_set_permset(entry, permissions);
    }
}

// Whoever the input shuts out is shut out of the new file: each user and
// group it names without the right to read gets an entry without rights
// (the new file's own group loses its rights instead). Returns 0 when an
// entry could not be made.
static bool ShutOutWhomTheInputShutsOut(acl_t* access, uint32_t newOwner, uint32_t newGroup) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(inputAccess, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            return false;
        }
        if (tag == ACL_MASK || tag == ACL_OTHER || EntryReads(entry, tag)) {
            continue;
        }
        bool user = tag == ACL_USER_OBJ || tag == ACL_USER;
        uint32_t id = tag == ACL_USER_OBJ ? input.owner : tag == ACL_GROUP_OBJ ? input.group : QualifierOf(entry);
        acl_entry_t shutOut;
        if (user && id == newOwner) {
            continue;  // the owner's own entry stands for the owner
        }
        acl_tag_t newTag = user ? ACL_USER : id == newGroup ? ACL_GROUP_OBJ : ACL_GROUP;
        if (!FindOrMakeEntry(access, newTag, id, &shutOut)) {
            return false;
        }
        TakeAwayRights(shutOut);
    }
    return true;
}

// Whether the ACL names a user or group of its own and has a mask without
// any right.
static bool NamesAnyoneUnderAnEmptyMask(acl_t access) {
    bool names = false;
    bool emptyMask = false;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0) {
            continue;
        }
        names = names || tag == ACL_USER || tag == ACL_GROUP;
        if (tag == ACL_MASK && acl_get_permset(entry, &permissions) == 0) {
            emptyMask = acl_get_perm(permissions, ACL_READ) != 1 && acl_get_perm(permissions, ACL_WRITE) != 1 &&
                        acl_get_perm(permissions, ACL_EXECUTE) != 1;
        }
    }
    return names && emptyMask;
}

static void TakeAwayOthersReading(acl_t access) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_OTHER && acl_get_permset(entry, &permissions) == 0) {
            acl_delete_perm(permissions, ACL_READ);
            acl_set_permset(entry, permissions);
        }
    }
}

// Cuts access (the replaced file's ACL, or what a new file gets) down for a
// file of that owner and group: no reading rights for anyone who may not read
// the input: named users and groups that the input does not let read, the
// file's group where it is not the replaced file's (groupKept false) or may
// not read the input, and the others where they may not. Returns false when
// an entry could not be made: then only the owner's bits are safe.
static bool CutDownToTheInputsReaders(acl_t* access, uint32_t owner, uint32_t group, bool groupKept) {
    bool hadMask = false;
    acl_permset_t maskBefore = nullptr;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(*access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            continue;
        }
        bool keeps = true;
        if (tag == ACL_USER) {
            keeps = InputUserReads(QualifierOf(entry));
        } else if (tag == ACL_GROUP) {
            keeps = InputGroupReads(QualifierOf(entry));
        } else if (tag == ACL_GROUP_OBJ) {
            keeps = groupKept && InputGroupReads(group);
        } else if (tag == ACL_OTHER) {
            keeps = InputOthersRead();
        } else if (tag == ACL_MASK) {
            hadMask = acl_get_permset(entry, &maskBefore) == 0;
        }
        if (!keeps) {
            TakeAwayRights(entry);
        }
    }
    // The mask's rights as they were: a new mask would give the named
    // entries back rights that the old one withheld.
    bool mayRead = !hadMask || acl_get_perm(maskBefore, ACL_READ) == 1;
    bool mayWrite = !hadMask || acl_get_perm(maskBefore, ACL_WRITE) == 1;
    bool mayExecute = !hadMask || acl_get_perm(maskBefore, ACL_EXECUTE) == 1;
    bool complete = inputAccess == nullptr || ShutOutWhomTheInputShutsOut(access, owner, group);
    mode_t plain = 0;
    bool named = acl_equiv_mode(*access, &plain) != 0;
    if (complete && named && acl_calc_mask(access) == 0) {
        for (int which = ACL_FIRST_ENTRY; acl_get_entry(*access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t mask;
            if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK && acl_get_permset(entry, &mask) == 0) {
                if (!mayRead) acl_delete_perm(mask, ACL_READ);
                if (!mayWrite) acl_delete_perm(mask, ACL_WRITE);
                if (!mayExecute) acl_delete_perm(mask, ACL_EXECUTE);
                acl_set_permset(entry, mask);
            }
        }
    }
    // The kernel consults a file's ACL only where its group-class bits (the
    // mask) grant something; under an empty mask, a user or group named
    // without rights gets the others' rights instead. Their exclusion is made
    // real by the others losing their reading right too: narrower than the
    // ACL says, never wider, on any system.
    if (complete && NamesAnyoneUnderAnEmptyMask(*access)) {
        TakeAwayOthersReading(*access);
    }
    return complete;
}

// Gives the file the cut-down access; where the file system takes no ACL,
// the permission bits alone, without any rights for group and others if the
// ACL named anyone (or could not be cut down whole). Returns false when
// neither could be given.
static bool GiveCutDownAccess(int descriptor, acl_t access, bool complete) {
    if (complete && acl_set_fd(descriptor, access) == 0) {
        return true;
    }
    mode_t plain = 0;
    bool named = acl_equiv_mode(access, &plain) != 0;
    return fchmod(descriptor, complete && !named ? plain & 0777 : plain & 0700) == 0;
}

// Gives the new file the ACL access cut down to the input's readers.
static void KeepReadersOfTheInput(int descriptor, acl_t access, bool groupKept) {
    struct stat created;
    if (access == nullptr || fstat(descriptor, &created) != 0) {
        fchmod(descriptor, 0600);
        return;
    }
    bool complete = CutDownToTheInputsReaders(&access, static_cast<uint32_t>(created.st_uid),
                                              static_cast<uint32_t>(created.st_gid), groupKept);
    GiveCutDownAccess(descriptor, access, complete);
}

int InputReadableBy(uint32_t user) {
    return InputUserReads(user) ? 1 : 0;
}

// Whether the ACL lets no one but the file's owner read (root aside).
static bool OnlyTheOwnerReads(acl_t access) {
    bool maskReads = true;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) {
            maskReads = Reads(entry);
        }
    }
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(access, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0) {
            return false;
        }
        bool groupClass = tag == ACL_USER || tag == ACL_GROUP_OBJ || tag == ACL_GROUP;
        if (Reads(entry) && (tag == ACL_OTHER || (groupClass && maskReads))) {
            return false;
        }
    }
    return true;
}

// Rights are judged when a file is opened: whoever opened it before it was
// cut down would still read what is written into it now. The system grants a
// write lease only while no one else holds the file open. Another run that
// reads the file lets go of it within its own bounded wait, so the wait here
// is a little longer than that.
constexpr int LEASE_WAIT_STEPS = 250;  // of 20 ms: 5 seconds

static bool NobodyElseHasItOpen(int descriptor) {
    for (int step = 0; step < LEASE_WAIT_STEPS; ++step) {
        if (fcntl(descriptor, F_SETLEASE, F_WRLCK) == 0) {
            fcntl(descriptor, F_SETLEASE, F_UNLCK);
            return true;
        }
        if (errno != EAGAIN && errno != EBUSY) {
            return false;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

int ReadersWithinTheInputs(SystemFile file, int narrow) {
    int descriptor = static_cast<int>(file);
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        return 0;
    }
    acl_t current = acl_get_fd(descriptor);
    if (current == nullptr) {
        current = acl_from_mode(status.st_mode);  // a file system without ACLs
    }
    acl_t cut = current != nullptr ? acl_dup(current) : nullptr;
    bool complete = cut != nullptr && CutDownToTheInputsReaders(&cut, static_cast<uint32_t>(status.st_uid),
                                                                static_cast<uint32_t>(status.st_gid), true);
    // A file that only its owner may read has no other reader to lose; on
    // any other, every difference counts, even one that changes no one's
    // reading.
    bool within = current != nullptr && (OnlyTheOwnerReads(current) || (complete && acl_cmp(current, cut) == 0));
    if (!within && narrow && cut != nullptr) {
        within = GiveCutDownAccess(descriptor, cut, complete) && NobodyElseHasItOpen(descriptor);
    }
    acl_free(cut);
    acl_free(current);
    return within ? 1 : 0;
}
#else
// Without ACLs: the input's permission bits tell.
static bool InputUserReads(uint32_t user) {
    if (InputOutOfOthersReach()) {
        return user == static_cast<uint32_t>(geteuid());
    }
    if (!input.known) {
        return true;
    }
    if (user == input.owner) {
        return (input.mode & S_IRUSR) != 0;
    }
    return (input.mode & S_IRGRP) != 0 && (input.mode & S_IROTH) != 0;
}

int InputReadableBy(uint32_t user) {
    return InputUserReads(user) ? 1 : 0;
}

int ReadersWithinTheInputs(SystemFile file, int narrow) {
    int descriptor = static_cast<int>(file);
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        return 0;
    }
    mode_t mode = status.st_mode & 0777;
    mode_t cut = mode;
    // The input's group's rights go to that group only.
    bool groupReads = (input.mode & S_IRGRP) != 0 &&
                      (static_cast<uint32_t>(status.st_gid) == input.group || (input.mode & S_IROTH) != 0);
    if (input.known && !groupReads) {
        cut &= static_cast<mode_t>(~070);
    }
    if (input.known && (input.mode & S_IROTH) == 0) {
        cut &= static_cast<mode_t>(~07);
    }
    return (mode & 044) == 0 || cut == mode || (narrow && fchmod(descriptor, cut) == 0) ? 1 : 0;
}
#endif

void TakeOwnerAndMode(SystemFile file, SystemFile replacedFile, const FileFacts& replaced) {
    int descriptor = static_cast<int>(file);
    // The old owner gets the file back only where the image does not let
    // them read what they could not (root's run on another user's output).
    uid_t owner = InputUserReads(replaced.owner) ? static_cast<uid_t>(replaced.owner) : static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(replaced.group);
    mode_t mode = static_cast<mode_t>(replaced.mode & 0777);
    // The new file's own owner and group, which a folder's set-group bit may
    // have chosen.
    struct stat created;
    bool groupKept = true;
    if (fstat(descriptor, &created) == 0 && (created.st_uid != owner || created.st_gid != group)) {
        // Where the owner can't be given (only root may), the group may still be.
        if (fchown(descriptor, owner, group) != 0 && created.st_gid != group &&
            fchown(descriptor, static_cast<uid_t>(-1), group) != 0) {
            // Neither: the file keeps the group it was made with, which gets
            // none of the old group's rights.
            mode &= static_cast<mode_t>(~070);
            groupKept = false;
        }
    }
#if defined(__linux__)
    // The replaced file's other extended attributes, as a copy that keeps
    // all would carry them, then its ACL, cut down to the input's readers.
    attr_copy_fd(nullptr, static_cast<int>(replacedFile), nullptr, descriptor, nullptr, nullptr);
    acl_t access = acl_get_fd(static_cast<int>(replacedFile));
    if (access == nullptr) {
        access = acl_from_mode(mode);
    }
    KeepReadersOfTheInput(descriptor, access, groupKept);
    acl_free(access);
#else
    (void)replacedFile;
    // Without ACLs the input's bits tell; its group's rights go to that group only.
    bool groupReads = (input.mode & S_IRGRP) != 0 && (group == input.group || (input.mode & S_IROTH) != 0);
    if (input.known && !groupReads) {
        mode &= static_cast<mode_t>(~070);
    }
    if (input.known && (input.mode & S_IROTH) == 0) {
        mode &= static_cast<mode_t>(~07);
    }
    fchmod(descriptor, mode);
#endif
}

// What any new file of the user gets, but never readable by more than may
// read the input: an image of a private file stays private.
void TakeNewFileMode(SystemFile file) {
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
#if defined(__linux__)
    int descriptor = static_cast<int>(file);
    fchmod(descriptor, mode);
    // What a new file of the folder gets, its default ACL included.
    acl_t access = acl_get_fd(descriptor);
    if (access == nullptr) {
        access = acl_from_mode(mode);
    }
    KeepReadersOfTheInput(descriptor, access, true);
    acl_free(access);
#else
    if (input.known && (input.mode & S_IRGRP) == 0) {
        mode &= static_cast<mode_t>(~070);
    }
    if (input.known && (input.mode & S_IROTH) == 0) {
        mode &= static_cast<mode_t>(~07);
    }
    fchmod(static_cast<int>(file), mode);
#endif
}

int LockWithTimeLimit(SystemFile file, bool exclusive, unsigned seconds) {
    int descriptor = static_cast<int>(file);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(descriptor, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
            return 1;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // A file system without locks: there is nothing to take turns with.
            return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? 1 : 0;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t waited = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        if (waited >= static_cast<int64_t>(seconds) * 1000000000) {
            return 0;
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

#if defined(__linux__) && defined(__GLIBC__)
// The output stream's writes: each buffer full is handed to the system, which
// is asked to start writing it to the disk at once, so that the disk works
// while the conversion goes on and the final sync has little left to wait for.
static ssize_t WriteAndStartWriteback(void* cookie, const char* bytes, size_t size) {
    NewFileStreamState* state = static_cast<NewFileStreamState*>(cookie);
    if (!WriteAll(state->descriptor, bytes, size)) {
        return -1;
    }
    sync_file_range(state->descriptor, state->written, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    state->written += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
}

static int CloseNewFile(void* cookie) {
    return close(static_cast<NewFileStreamState*>(cookie)->descriptor);
}
#endif

FILE* StreamOnNewFile(SystemFile file, NewFileStreamState* state) {
    state->descriptor = static_cast<int>(file);
    state->written = 0;
#if defined(__linux__) && defined(__GLIBC__)
    cookie_io_functions_t functions = {nullptr, WriteAndStartWriteback, nullptr, CloseNewFile};
    FILE* stream = fopencookie(state, "wb", functions);
#else
    FILE* stream = fdopen(state->descriptor, "wb");
#endif
    if (stream != nullptr) {
        setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    return stream;
}

FILE* StreamForHeldImage() {
    FILE* stream = fmemopen(heldImage, sizeof heldImage, "w+");
    if (stream != nullptr) {
        setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    }
    return stream;
}

// Writes all the bytes, in turn or from the offset, however many calls that
// takes. Returns 0 unless all were written.
static int WriteWhole(int descriptor, const void* bytes, size_t size, bool positioned, off_t offset,
                      size_t* reached = nullptr) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        if (reached != nullptr) {
            *reached = static_cast<size_t>(next - static_cast<const char*>(bytes));
        }
        ssize_t written = positioned ? pwrite(descriptor, next, size, offset) : write(descriptor, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return 0;
        }
        next += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    if (reached != nullptr) {
        *reached = static_cast<size_t>(next - static_cast<const char*>(bytes));
    }
    return 1;
}

int ReserveLength(SystemFile file, uint64_t length) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        length > static_cast<uint64_t>(limit.rlim_cur)) {
        return 0;
    }
#if defined(__linux__)
    // Blocks for the whole length, the file's own length left as it is; a
    // file system that can't do this says so, and is written all the same.
    if (fallocate(static_cast<int>(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        return 0;
    }
#else
    (void)file;
#endif
    return 1;
}

int LengthOf(SystemFile file, uint64_t* length) {
    struct stat status;
    if (fstat(static_cast<int>(file), &status) != 0) {
        return 0;
    }
    *length = static_cast<uint64_t>(status.st_size);
    return 1;
}

int WriteAt(SystemFile file, uint64_t offset, const void* bytes, size_t size, size_t* written) {
    return WriteWhole(static_cast<int>(file), bytes, size, true, static_cast<off_t>(offset), written);
}

int RewindFile(SystemFile file) {
    return lseek(static_cast<int>(file), 0, SEEK_SET) == 0 || errno == ESPIPE ? 1 : 0;
}

int WriteAll(SystemFile file, const void* bytes, size_t size) {
    return WriteWhole(static_cast<int>(file), bytes, size, false, 0);
}

int CutToLength(SystemFile file, uint64_t length) {
    return ftruncate(static_cast<int>(file), static_cast<off_t>(length)) == 0 ? 1 : 0;
}

int SyncFile(SystemFile file) {
    int descriptor = static_cast<int>(file);
#if defined(F_FULLFSYNC)
    // macOS: fsync only hands the data to the drive, which may hold them back.
    if (fcntl(descriptor, F_FULLFSYNC) == 0) {
        return 1;
    }
#endif
    return fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP ? 1 : 0;
}

// Reads the whole of size bytes from the offset; 0 at an error or an early end.
static bool ReadWhole(int descriptor, char* bytes, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t got = pread(descriptor, bytes, size, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

int SameContents(SystemFile newFile, SystemFile folder, const char* name) {
    int existing = openat(static_cast<int>(folder), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing < 0) {
        return 0;
    }
    struct stat newStatus, existingStatus;
    bool same = fstat(static_cast<int>(newFile), &newStatus) == 0 && fstat(existing, &existingStatus) == 0 &&
                S_ISREG(existingStatus.st_mode) && newStatus.st_size == existingStatus.st_size;
    static char newBytes[65536], existingBytes[65536];
    for (off_t offset = 0; same && offset < newStatus.st_size; offset += static_cast<off_t>(sizeof newBytes)) {
        size_t size = static_cast<size_t>(newStatus.st_size - offset);
        size = size < sizeof newBytes ? size : sizeof newBytes;
        same = ReadWhole(static_cast<int>(newFile), newBytes, size, offset) &&
               ReadWhole(existing, existingBytes, size, offset) && memcmp(newBytes, existingBytes, size) == 0;
    }
    // Kept, it stands for the new image: its bytes, perhaps only just
    // written by someone, must be on the disk before the run says "created".
    same = same && SyncFile(existing) != 0;
    close(existing);
    return same ? 1 : 0;
}

int HoldsImage(SystemFile folder, const char* name, const FileFacts& expected, FILE* image, uint64_t length) {
    int existing = openat(static_cast<int>(folder), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (existing < 0) {
        return 0;
    }
    struct stat status;
    bool same = fstat(existing, &status) == 0 && SameFile(status, expected) && S_ISREG(status.st_mode) &&
                static_cast<uint64_t>(status.st_size) == length && fseek(image, 0, SEEK_SET) == 0;
    static char imageBytes[65536], existingBytes[65536];
    for (uint64_t offset = 0; same && offset < length; offset += sizeof imageBytes) {
        size_t size = length - offset < sizeof imageBytes ? static_cast<size_t>(length - offset) : sizeof imageBytes;
        same = fread(imageBytes, 1, size, image) == size &&
               ReadWhole(existing, existingBytes, size, static_cast<off_t>(offset)) &&
               memcmp(imageBytes, existingBytes, size) == 0;
    }
    // Kept, it stands for the new image: its bytes, perhaps only just
    // written by someone, must be on the disk before the run says "created".
    same = same && SyncFile(existing) != 0;
    close(existing);
    return same ? 1 : 0;
}

int RenameOver(SystemFile folder, const char* from, const char* to) {
    return renameat(static_cast<int>(folder), from, static_cast<int>(folder), to) == 0 ? 1 : 0;
}

int SyncFolder(SystemFile folder) {
    int descriptor = openat(static_cast<int>(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;  // a folder that can't be read (mode 0300, say) can't be synced
    }
    // A file system that can't sync a folder has nothing to wait for.
    bool synced = fsync(descriptor) == 0 || errno == EINVAL || errno == ENOTSUP;
    close(descriptor);
    return synced ? 1 : 0;
}

int RemoveName(SystemFile folder, const char* name) {
    return unlinkat(static_cast<int>(folder), name, 0) == 0 ? 1 : 0;
}

void CloseSystemFile(SystemFile file) {
    close(static_cast<int>(file));
}

void HoldSignals(SignalState* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber = 1; signalNumber <= HIGHEST_SIGNAL; ++signalNumber) {
        if (IsCleanUpSignal(signalNumber)) {
            sigaddset(&held, signalNumber);
        }
    }
    sigprocmask(SIG_BLOCK, &held, previous);
}

void ReleaseSignals(const SignalState* previous) {
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

SystemFile OpenFolderForTurns(SystemFile folder) {
    int descriptor = openat(static_cast<int>(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return descriptor >= 0 ? descriptor : NO_SYSTEM_FILE;
}
