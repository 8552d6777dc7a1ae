// Files and durable writes on Linux: unnamed files, whole writes, syncs, the
// output's streams and the comparisons that tell whether a file holds an
// image already.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "posix_files.h"

static_assert(sizeof(off_t) >= 8, "build with 64-bit file offsets");

// Whole images move in a few large writes instead of many small ones. A run
// holds at most one output stream open at a time.
static char outputBuffer[65536];

// Holds an output that is written in place until the image is complete:
// larger than either image.
static char heldImage[1 << 20];

int CreateUnnamedFile(int folder) {
    int file = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOSYS)) {
        errno = EOPNOTSUPP;  // how older kernels and other file systems say the same
    }
    return file;
}

bool NameUnnamedFile(int file, int folder, const char* name) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

FailureReason FailureOfError(int error, const char* operation) {
    switch (error) {
        case 0:
            return NO_FAILURE_REASON;
        case EACCES:
        case EPERM:
            return {FAILURE_NOT_PERMITTED, nullptr, 0};
        case EROFS:
            return {FAILURE_READ_ONLY_MEDIA, nullptr, 0};
        case ENOSPC:
        case EFBIG:
            return {FAILURE_DISK_FULL, nullptr, 0};
        case EDQUOT:
            return {FAILURE_QUOTA, nullptr, 0};
        case EIO:
            return {FAILURE_DEVICE_ERROR, nullptr, 0};
        case ENAMETOOLONG:
            return {FAILURE_NAME_TOO_LONG, nullptr, 0};
        case ENOENT:
        case ENOTDIR:
            return {FAILURE_MISSING, nullptr, 0};
        case EISDIR:
            return {FAILURE_FOLDER, nullptr, 0};
        case EINVAL:
        case EOPNOTSUPP:
        case ENOSYS:
        case EXDEV:
            return {FAILURE_UNSUPPORTED, operation, 0};
        default:
            return {FAILURE_SYSTEM_ERROR, nullptr, static_cast<uint64_t>(error)};
    }
}

static bool WriteWholeFrom(int file, const void* bytes, size_t size, bool positioned, off_t offset) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t written = positioned ? pwrite(file, next, size, offset) : write(file, next, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

bool WriteWholeAt(int file, uint64_t offset, const void* bytes, size_t size) {
    return WriteWholeFrom(file, bytes, size, true, static_cast<off_t>(offset));
}

bool WriteWhole(int file, const void* bytes, size_t size) {
    return WriteWholeFrom(file, bytes, size, false, 0);
}

// Each buffer full is handed to the system, which is asked to start writing
// it to the disk at once, so that the disk works while the conversion goes on
// and the final sync has little left to wait for.
static ssize_t WriteAndStartWriteback(void* cookie, const char* bytes, size_t size) {
    WriteBackState* state = static_cast<WriteBackState*>(cookie);
    errno = 0;
    if (!WriteWhole(state->descriptor, bytes, size)) {
        // Kept here: the conversion notices what failed only later, and
        // errno may have changed by then.
        if (state->failedError == 0) {
            state->failedError = errno != 0 ? errno : EIO;
        }
        return -1;
    }
    sync_file_range(state->descriptor, state->written, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    state->written += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
}

static int CloseWrittenFile(void* cookie) {
    return close(static_cast<WriteBackState*>(cookie)->descriptor);
}

FILE* StreamOnFile(int file, WriteBackState* state) {
    state->descriptor = file;
    state->written = 0;
    state->failedError = 0;
    cookie_io_functions_t functions = {nullptr, WriteAndStartWriteback, nullptr, CloseWrittenFile};
    FILE* stream = fopencookie(state, "wb", functions);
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

bool SyncFile(int file) {
    return fsync(file) == 0 || errno == EINVAL || errno == ENOTSUP;
}

bool SyncFolder(int folder) {
    int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) {
        return false;  // a folder that can't be read (mode 0300, say) can't be synced
    }
    bool synced = SyncFile(readable);
    close(readable);
    return synced;
}

bool ReserveLength(int file, uint64_t length) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        length > static_cast<uint64_t>(limit.rlim_cur)) {
        errno = EFBIG;  // what a write past the limit would meet
        return false;
    }
    // Blocks for the whole length, the file's own length left as it is; a
    // file system that can't do this says so, and is written all the same.
    return fallocate(file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0 || errno == EOPNOTSUPP ||
           errno == ENOSYS;
}

// Reads the whole of size bytes from the offset; false at an error or an early end.
static bool ReadWholeAt(int file, char* bytes, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t got = pread(file, bytes, size, offset);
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

static bool LengthIs(int file, uint64_t length) {
    struct stat status;
    return fstat(file, &status) == 0 && S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) == length;
}

// Kept, a file that holds the image stands for it: its bytes, perhaps only
// just written by someone, must be on the disk before the run says "created".
bool FileHoldsStream(int file, FILE* image, uint64_t length) {
    static char imageBytes[65536], fileBytes[65536];
    bool same = LengthIs(file, length) && fseek(image, 0, SEEK_SET) == 0;
    for (uint64_t offset = 0; same && offset < length; offset += sizeof imageBytes) {
        size_t size = length - offset < sizeof imageBytes ? static_cast<size_t>(length - offset) : sizeof imageBytes;
        same = fread(imageBytes, 1, size, image) == size &&
               ReadWholeAt(file, fileBytes, size, static_cast<off_t>(offset)) &&
               memcmp(imageBytes, fileBytes, size) == 0;
    }
    return same && SyncFile(file);
}

bool FilesHoldTheSame(int one, int other) {
    static char oneBytes[65536], otherBytes[65536];
    struct stat status;
    bool same = fstat(one, &status) == 0 && LengthIs(other, static_cast<uint64_t>(status.st_size));
    for (off_t offset = 0; same && offset < status.st_size; offset += static_cast<off_t>(sizeof oneBytes)) {
        size_t size = static_cast<size_t>(status.st_size - offset);
        size = size < sizeof oneBytes ? size : sizeof oneBytes;
        same = ReadWholeAt(one, oneBytes, size, offset) && ReadWholeAt(other, otherBytes, size, offset) &&
               memcmp(oneBytes, otherBytes, size) == 0;
    }
    return same && SyncFile(other);
}
