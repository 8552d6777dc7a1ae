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
};
static InputFile input;

// Longest wait for a run that writes the input in place.
constexpr unsigned INPUT_LOCK_WAIT_SECONDS = 3;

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
    int descriptor = kind == MESSAGE_SUCCESS ? STDOUT_FILENO : STDERR_FILENO;
    FILE* channel = kind == MESSAGE_SUCCESS ? stdout : stderr;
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

FILE* OpenInputStream(const char* path) {
    input.known = false;
    int descriptor = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    struct stat status;
    // A run writing the file in place is waited for, so that what is read is
    // one whole version of it.
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
        (S_ISREG(status.st_mode) && !LockWithTimeLimit(descriptor, false, INPUT_LOCK_WAIT_SECONDS))) {
        close(descriptor);
        return nullptr;
    }
    FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        close(descriptor);
        return nullptr;
    }
    setvbuf(stream, inputBuffer, _IOFBF, sizeof inputBuffer);
    input = {true, status.st_dev, status.st_ino, status.st_mode};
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

static void TakeFacts(const struct stat& status, FileFacts* facts);

// Opens the folder that path names, read from the folder start, one
// component at a time, so that every link on the way is seen, counted and
// judged by the rule for shared folders. -1 on failure.
static int OpenFolderPath(int start, const char* path, int* linksLeft) {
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
            if (--*linksLeft >= 0 && ProbeFolder(folder, &holder) && MayFollowLink(holder, link) &&
                ReadLinkText(folder, component, link, text, sizeof text)) {
                next = OpenFolderPath(folder, text, linksLeft);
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

SystemFile OpenFolderOf(SystemFile folder, const char* path, const char** name, int* linksLeft) {
    const char* lastSlash = strrchr(path, '/');
    char folderPath[PATH_CAPACITY];
    if (lastSlash == nullptr) {
        memcpy(folderPath, ".", 2);
        *name = path;
    } else {
        size_t length = lastSlash == path ? 1 : static_cast<size_t>(lastSlash - path);
        if (length >= sizeof folderPath) {
            return NO_SYSTEM_FILE;
        }
        memcpy(folderPath, path, length);
        folderPath[length] = '\0';
        *name = lastSlash + 1;
    }
    // A name that is no file of its own ("", ".", "..") can't be replaced.
    if (strcmp(*name, "") == 0 || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        return NO_SYSTEM_FILE;
    }
    int start = folder == NO_SYSTEM_FILE ? AT_FDCWD : static_cast<int>(folder);
    int descriptor = OpenFolderPath(start, folderPath, linksLeft);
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
    facts->stickyWorldWritable = sticky && (status.st_mode & S_IWOTH) != 0;
    facts->stickyGroupWritable = sticky && (status.st_mode & S_IWGRP) != 0;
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

void TakeOwnerAndMode(SystemFile file, const FileFacts& replaced) {
    int descriptor = static_cast<int>(file);
    uid_t owner = static_cast<uid_t>(replaced.owner);
    gid_t group = static_cast<gid_t>(replaced.group);
    mode_t mode = static_cast<mode_t>(replaced.mode & 0777);
    // The new file's own owner and group, which a folder's set-group bit may
    // have chosen.
    struct stat created;
    if (fstat(descriptor, &created) == 0 && (created.st_uid != owner || created.st_gid != group)) {
        // Where the owner can't be given (only root may), the group may still be.
        if (fchown(descriptor, owner, group) != 0 && created.st_gid != group &&
            fchown(descriptor, static_cast<uid_t>(-1), group) != 0) {
            // Neither: the file keeps the group it was made with, which gets
            // none of the old group's rights.
            mode &= static_cast<mode_t>(~070);
        }
    }
    fchmod(descriptor, mode);
}

// What any new file of the user gets, but never readable by more than may
// read the input: an image of a private file stays private.
void TakeNewFileMode(SystemFile file) {
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = 0666 & ~mask;
    if (input.known && (input.mode & S_IRGRP) == 0) {
        mode &= static_cast<mode_t>(~070);
    }
    if (input.known && (input.mode & S_IROTH) == 0) {
        mode &= static_cast<mode_t>(~07);
    }
    fchmod(static_cast<int>(file), mode);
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
        if (now.tv_sec - start.tv_sec >= static_cast<time_t>(seconds)) {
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
