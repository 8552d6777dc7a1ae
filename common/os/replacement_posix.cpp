// The output's replacement on Linux, in two ways (replacement_rules.h):
//
//   by a new file   made unnamed in the output's folder (O_TMPFILE), given
//                   its rights, written, synced, and only then named: linked
//                   straight under the name where nothing stands there, or
//                   exchanged with what does in one step. What comes back
//                   under the run's own name is exactly what this run
//                   displaced, and that is what goes to the trash.
//   in place        a FIFO or device of the user's own (or root's), or a
//                   file of the user's own in a folder that takes no new
//                   file: the image is held aside until complete, a file's
//                   old bytes are copied into the trash, and only then is it
//                   written.
//
// No lock is taken on the way by a new file: nobody's lock can make runs
// lose or double a version.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "language.h"
#include "output_replacement.h"
#include "path_walk.h"
#include "posix_files.h"
#include "report_text.h"
#include "temporary_names.h"
#include "trash.h"

// Looks at a name that other runs keep putting files under.
constexpr int STANDING_FILE_LOOKS = 3;

// The replacement that a signal ending the run must clean up after.
static OutputReplacement* volatile activeReplacement;

// Only ever the run's new image stands under the temporary name while
// signals may arrive: what a step displaces is handled with them held.
static void RemoveActiveTemporaryName() {
    OutputReplacement* replacement = activeReplacement;
    if (replacement != nullptr && replacement->temporaryExists) {
        unlinkat(replacement->folder, replacement->temporaryName, 0);
    }
}

static void CloseIfOpen(int* file) {
    if (*file >= 0) {
        close(*file);
        *file = -1;
    }
}

// The marks of a run's own names beside the output: an image still being
// written, never a version of the output; and a whole file, the run's image
// or what it displaced, a version.
constexpr const char* BEING_WRITTEN = "new";
constexpr const char* WHOLE_VERSION = "run";

// A name of the run's own beside the output: a leading dot, the output's
// name, the mark and the run's process number, so that no two runs pick the
// same.
static bool PickTemporaryName(OutputReplacement* replacement, const char* mark) {
    static unsigned picked;
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".%s%ld-%u", mark, static_cast<long>(getpid()), ++picked);
    return TemporaryNameBeside(replacement->name, "/", suffix, replacement->temporaryName,
                               sizeof replacement->temporaryName) != 0;
}

// Makes the new file in the output's folder, readable and writable by its
// owner only: unnamed until it is whole where the file system allows it,
// else under a temporary name. -1 when the folder takes no new file
// (*refused) or for another reason.
static int CreateNewFile(OutputReplacement* replacement, bool* refused) {
    int file = openat(replacement->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == EISDIR)) {
        for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
            if (!PickTemporaryName(replacement, BEING_WRITTEN)) {
                return -1;
            }
            sigset_t signals;
            HoldSignals(&signals);
            file = openat(replacement->folder, replacement->temporaryName,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
            replacement->temporaryExists = file >= 0;
            ReleaseSignals(&signals);
            if (file < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    *refused = file < 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
    return file;
}

// Opens what stands under the name for writing, without following a link
// and without waiting for a FIFO's reader; -1 when it can't be written or is
// no longer the file that was looked at. A file is opened for reading too
// where it may be, for the copy of its old bytes.
static int OpenExisting(int folder, const char* name, const FileFacts& expected) {
    int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int file = expected.kind == FILE_REGULAR ? openat(folder, name, O_RDWR | flags) : -1;
    if (file < 0) {
        file = openat(folder, name, O_WRONLY | flags);
    }
    struct stat status;
    if (file >= 0 && (fstat(file, &status) != 0 || static_cast<uint64_t>(status.st_dev) != expected.device ||
                      static_cast<uint64_t>(status.st_ino) != expected.identity ||
                      fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0)) {
        CloseIfOpen(&file);
    }
    return file;
}

static void AddNotice(OutputReplacement* replacement, const char* line) {
    if (line[0] == '\0') {
        return;
    }
    if (replacement->notice[0] != '\0') {
        AppendText(replacement->notice, sizeof replacement->notice, "\n");
    }
    AppendText(replacement->notice, sizeof replacement->notice, line);
}

static FILE* GiveUp(OutputReplacement* replacement, int* created) {
    CloseIfOpen(created);
    FILE* none = nullptr;
    AbandonReplacement(replacement, &none);
    return nullptr;
}

FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath, const InputFacts& input) {
    replacement->folder = -1;
    replacement->failure = NO_FAILURE_REASON;
    replacement->file = -1;
    replacement->replacedFile = -1;
    replacement->temporaryExists = 0;
    replacement->way = WAY_REFUSED;
    replacement->notice[0] = '\0';
    replacement->narrowed = false;
    activeReplacement = replacement;
    CleanUpOnSignal(RemoveActiveTemporaryName);
    int created = -1;

    NameFacts facts = {};
    bool systemLink = false;
    replacement->folder =
        OpenFinalFolderOf(AT_FDCWD, outputPath, replacement->name, sizeof replacement->name, &facts.existing,
                          &systemLink);
    // The system's link to an open file names no folder a new file could be
    // made in (a deleted file's, say).
    if (replacement->folder < 0 || systemLink || !ProbeFolder(replacement->folder, &facts.folder)) {
        return GiveUp(replacement, &created);
    }
    const FileFacts& existing = facts.existing;
    // Opened to learn whether it may be written, and for its rights. Another
    // run may put its image under the name between the look and the open:
    // then the file there now is looked at, a few times at most.
    for (int look = 0; look < STANDING_FILE_LOOKS && existing.kind != FILE_ABSENT; ++look) {
        replacement->replacedFile = OpenExisting(replacement->folder, replacement->name, existing);
        FileFacts now;
        if (replacement->replacedFile >= 0 || !ProbeName(replacement->folder, replacement->name, &now) ||
            (now.device == existing.device && now.identity == existing.identity && now.kind == existing.kind)) {
            break;
        }
        facts.existing = now;
    }
    facts.user = static_cast<uint32_t>(geteuid());
    facts.isTheInput = input.known && existing.device == input.device && existing.identity == input.identity;
    facts.existingWritable = replacement->replacedFile >= 0;
    facts.existingWithinInputsReaders = facts.existingWritable && existing.kind == FILE_REGULAR &&
                                        WithinTheInputsReaders(replacement->replacedFile, replacement->folder, input);
    bool refused = false;
    if (existing.kind == FILE_ABSENT || existing.kind == FILE_REGULAR) {
        created = CreateNewFile(replacement, &refused);
    }
    facts.folderTakesNewFile = created >= 0;
    if (created < 0 && existing.kind != FILE_FIFO && existing.kind != FILE_DEVICE && !refused) {
        return GiveUp(replacement, &created);  // no new file for another reason than the folder's
    }
    replacement->way = ChooseWay(facts);
    replacement->judged = facts;
    replacement->inputKnown = input.known;
    replacement->inputDevice = input.device;
    replacement->inputIdentity = input.identity;
    if (replacement->way == WAY_RENAME) {
        GiveImageRights(created, replacement->folder, replacement->replacedFile, input, &replacement->narrowed);
        CloseIfOpen(&replacement->replacedFile);
        replacement->file = created;
        FILE* stream = StreamOnFile(created, &replacement->streamState);
        return stream != nullptr ? stream : GiveUp(replacement, &created);
    }
    if (replacement->way == WAY_IN_PLACE) {
        CloseIfOpen(&created);
        replacement->file = replacement->replacedFile;
        replacement->replacedFile = -1;
        // Runs of the user's own that read the file wait for the whole image;
        // a lock held by anyone else keeps nothing from going on.
        if (existing.kind == FILE_REGULAR) {
            flock(replacement->file, LOCK_EX | LOCK_NB);
        }
        FILE* held = StreamForHeldImage();
        return held != nullptr ? held : GiveUp(replacement, &created);
    }
    return GiveUp(replacement, &created);
}

// Writes the held image into the file: in turn into a FIFO or a device;
// into a regular file from its start, cut to the image's length where it was
// longer (cutLength).
static bool WriteHeldImage(FILE* held, int file, uint64_t length, bool positioned, bool cutLength) {
    static char chunk[65536];
    if (fseek(held, 0, SEEK_SET) != 0) {
        return false;
    }
    for (uint64_t offset = 0; offset < length;) {
        size_t wanted = length - offset < sizeof chunk ? static_cast<size_t>(length - offset) : sizeof chunk;
        if (fread(chunk, 1, wanted, held) != wanted ||
            !(positioned ? WriteWholeAt(file, offset, chunk, wanted) : WriteWhole(file, chunk, wanted))) {
            return false;
        }
        offset += wanted;
    }
    return !cutLength || ftruncate(file, static_cast<off_t>(length)) == 0;
}

// A regular file that holds the image already is left as it is. Any other
// first leaves a whole copy of its old bytes in the trash: where that fails,
// for whatever reason, it is not written at all.
static bool WriteInPlace(OutputReplacement* replacement, FILE* held) {
    long end = ftell(held);
    if (end < 0) {
        return false;
    }
    uint64_t length = static_cast<uint64_t>(end);
    struct stat status;
    if (fstat(replacement->file, &status) != 0) {
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        return (lseek(replacement->file, 0, SEEK_SET) == 0 || errno == ESPIPE) &&
               WriteHeldImage(held, replacement->file, length, false, false) && SyncFile(replacement->file);
    }
    if (FileHoldsStream(replacement->file, held, length)) {
        return true;
    }
    if (!ReserveLength(replacement->file, length)) {
        return false;
    }
    sigset_t signals;
    HoldSignals(&signals);
    static TrashOutcome copy;
    copy.notice[0] = '\0';
    bool kept = TrashCopyOfFile(replacement->file, replacement->folder, replacement->name, &copy) != 0;
    AddNotice(replacement, copy.notice);
    bool longer = static_cast<uint64_t>(status.st_size) > length;
    bool written =
        kept && WriteHeldImage(held, replacement->file, length, true, longer) && SyncFile(replacement->file);
    ReleaseSignals(&signals);
    return written;
}

// Whether this run may put its image in the place of what stands at
// folder/name now: the file the way was chosen from, or one that came under
// the name since and that the same rules let a new file replace.
static bool MayDisplace(const OutputReplacement* replacement, const char* name) {
    NameFacts now = replacement->judged;
    if (!ProbeName(replacement->folder, name, &now.existing)) {
        return false;
    }
    const FileFacts& judged = replacement->judged.existing;
    if (now.existing.kind == judged.kind && now.existing.device == judged.device &&
        now.existing.identity == judged.identity) {
        return true;
    }
    now.isTheInput = replacement->inputKnown && now.existing.device == replacement->inputDevice &&
                     now.existing.identity == replacement->inputIdentity;
    int opened = now.existing.kind == FILE_REGULAR ? OpenExisting(replacement->folder, name, now.existing) : -1;
    now.existingWritable = opened >= 0;
    CloseIfOpen(&opened);
    now.folderTakesNewFile = true;
    return ChooseWay(now) == WAY_RENAME;
}

// Whether entry is a name with the mark that a run of this output left
// beside it (PickTemporaryName), and the run that made it has ended.
static bool LeftByAnEndedRun(const char* entry, const char* stem, size_t stemLength, const char* mark) {
    size_t markLength = strlen(mark);
    if (entry[0] != '.' || strncmp(entry + 1, stem, stemLength) != 0 || entry[1 + stemLength] != '.' ||
        strncmp(entry + 2 + stemLength, mark, markLength) != 0) {
        return false;
    }
    const char* digits = entry + 2 + stemLength + markLength;
    char* end = nullptr;
    long run = strtol(digits, &end, 10);
    if (end == digits || *end != '-' || run <= 0 || run == static_cast<long>(getpid())) {
        return false;
    }
    return kill(static_cast<pid_t>(run), 0) != 0 && errno == ESRCH;
}

// What a killed run of the same user left beside the output: a whole
// version (its image, or what it displaced), which goes to the trash, never
// removed; or an image it had not finished writing, no version of anything,
// which is removed. Another user's names are never touched.
static void TrashLeftovers(OutputReplacement* replacement) {
    int readable = openat(replacement->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = readable >= 0 ? fdopendir(readable) : nullptr;
    if (listing == nullptr) {
        CloseIfOpen(&readable);
        return;  // a folder that can't be read keeps what it holds
    }
    char stem[PATH_CAPACITY];
    char marker[] = ".run0-0";
    if (!TemporaryNameBeside(replacement->name, "/", marker, stem, sizeof stem)) {
        closedir(listing);
        return;
    }
    size_t stemLength = strlen(stem) - strlen(marker) - 1;  // the output's name as the run's names hold it
    memmove(stem, stem + 1, stemLength);
    stem[stemLength] = '\0';
    uint32_t user = static_cast<uint32_t>(geteuid());
    for (struct dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        FileFacts left;
        bool version = LeftByAnEndedRun(entry->d_name, stem, stemLength, WHOLE_VERSION);
        bool unfinished = !version && LeftByAnEndedRun(entry->d_name, stem, stemLength, BEING_WRITTEN);
        if (!(version || unfinished) || !ProbeName(replacement->folder, entry->d_name, &left) ||
            left.kind != FILE_REGULAR || left.owner != user) {
            continue;
        }
        if (unfinished) {
            unlinkat(replacement->folder, entry->d_name, 0);
        } else {
            static TrashOutcome trashed;
            trashed.notice[0] = '\0';
            TrashDisplacedFile(replacement->folder, entry->d_name, replacement->name, &trashed);
            AddNotice(replacement, trashed.notice);
        }
    }
    closedir(listing);
}

// Links the unnamed new file under folder/name; false with errno set.
static bool NameNewFile(int file, int folder, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    return linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// Hands what this run displaced, now under the temporary name, to the trash;
// a name that holds no file's bytes (a link put there meanwhile) is removed.
static void TrashDisplaced(OutputReplacement* replacement) {
    FileFacts displaced;
    if (ProbeName(replacement->folder, replacement->temporaryName, &displaced) && displaced.kind == FILE_REGULAR) {
        static TrashOutcome trashed;
        trashed.notice[0] = '\0';
        TrashDisplacedFile(replacement->folder, replacement->temporaryName, replacement->name, &trashed);
        AddNotice(replacement, trashed.notice);
    }
    unlinkat(replacement->folder, replacement->temporaryName, 0);
    replacement->temporaryExists = 0;
}

// Where the file system offers no exchange: what stands under the name is
// first renamed aside, to a name of the run's own, then the new file (now
// under newName) is linked under the name, which replaces nothing, and only
// then what was set aside goes to the trash. For a moment the name stands
// empty, but no version is lost or kept twice.
static bool PutUnderNameWithoutExchange(OutputReplacement* replacement, const char* newName) {
    int folder = replacement->folder;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!PickTemporaryName(replacement, WHOLE_VERSION)) {
            break;
        }
        bool setAside = renameat(folder, replacement->name, folder, replacement->temporaryName) == 0;
        if (!setAside && errno != ENOENT) {
            break;
        }
        if (setAside && !MayDisplace(replacement, replacement->temporaryName)) {
            // Put back; where another file took the name meanwhile, what was
            // set aside can't go back and is treated as anything displaced,
            // so that nothing is left under the run's own name.
            if (renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_NOREPLACE) != 0) {
                TrashDisplaced(replacement);
            }
            break;
        }
        bool linked = linkat(folder, newName, folder, replacement->name, 0) == 0;
        bool another = !linked && errno == EEXIST;  // another run's file came meanwhile
        if (setAside && !linked && !another &&
            renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_NOREPLACE) == 0) {
            setAside = false;  // put back as it was
        }
        if (setAside) {
            TrashDisplaced(replacement);
        }
        if (linked || !another) {
            unlinkat(folder, newName, 0);
            return linked;
        }
    }
    unlinkat(folder, newName, 0);
    return false;
}

// Renames folder/from to folder/to where nothing stands there, never
// replacing anything; false with errno set (EEXIST: the name is taken).
static bool MoveToFreeName(int folder, const char* from, const char* to) {
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    // Where the file system can't rename without replacing: a second name,
    // then the first one goes.
    if (linkat(folder, from, folder, to, 0) != 0) {
        return false;
    }
    unlinkat(folder, from, 0);
    return true;
}

// Puts the new file, complete and synced, under the name in one step, and
// what it displaced in the trash. Signals are held throughout.
static bool PutUnderName(OutputReplacement* replacement, int file) {
    if (!replacement->temporaryExists) {
        if (NameNewFile(file, replacement->folder, replacement->name)) {
            return true;  // nothing stood there
        }
        if (errno != EEXIST || !PickTemporaryName(replacement, WHOLE_VERSION) ||
            !NameNewFile(file, replacement->folder, replacement->temporaryName)) {
            return false;
        }
        replacement->temporaryExists = 1;
    } else {
        // Written under a name of its own, the image is whole now: it takes
        // the name where nothing stands there, else a name that marks it a
        // version before anything is displaced under that name.
        char written[PATH_CAPACITY];
        memcpy(written, replacement->temporaryName, sizeof written);
        if (MoveToFreeName(replacement->folder, written, replacement->name)) {
            replacement->temporaryExists = 0;
            return true;
        }
        if (errno != EEXIST || !PickTemporaryName(replacement, WHOLE_VERSION) ||
            !MoveToFreeName(replacement->folder, written, replacement->temporaryName)) {
            memcpy(replacement->temporaryName, written, sizeof written);
            return false;
        }
    }
    if (renameat2(replacement->folder, replacement->temporaryName, replacement->folder, replacement->name,
                  RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS && errno != ENOENT) {
            return false;
        }
        // No exchange here, or the name went meanwhile.
        char newName[PATH_CAPACITY];
        memcpy(newName, replacement->temporaryName, sizeof newName);
        replacement->temporaryExists = 0;
        return PutUnderNameWithoutExchange(replacement, newName);
    }
    if (!MayDisplace(replacement, replacement->temporaryName)) {
        // What came under the name meanwhile is put back, and the run fails;
        // where it can't be, neither name is removed.
        if (renameat2(replacement->folder, replacement->temporaryName, replacement->folder, replacement->name,
                      RENAME_EXCHANGE) != 0) {
            replacement->temporaryExists = 0;
        }
        return false;
    }
    TrashDisplaced(replacement);
    return true;
}

// Whether what stands under the name now holds the image already: then it is
// kept as it is.
static bool NameHoldsImage(OutputReplacement* replacement, int file) {
    if (!MayDisplace(replacement, replacement->name)) {
        return false;  // not one this run could have put its image in the place of
    }
    int standing = openat(replacement->folder, replacement->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                                                     O_CLOEXEC);
    bool same = standing >= 0 && FilesHoldTheSame(file, standing);
    CloseIfOpen(&standing);
    return same;
}

int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (replacement->way == WAY_IN_PLACE) {
        complete = complete && WriteInPlace(replacement, *stream);
        CloseStream(stream);
        return complete ? 1 : 0;
    }
    // The stream owns the file; a second descriptor keeps it for the naming,
    // so that a close that fails (on a network file system, say) stops the
    // success message before anything is named.
    int file = complete && SyncFile(replacement->file) ? dup(replacement->file) : -1;
    complete = fclose(*stream) == 0 && file >= 0;
    *stream = nullptr;
    replacement->file = -1;
    bool placed = false;
    bool unchanged = complete && NameHoldsImage(replacement, file);
    sigset_t signals;
    HoldSignals(&signals);
    if (complete && !unchanged) {
        TrashLeftovers(replacement);
        placed = PutUnderName(replacement, file);
    }
    if (!placed && replacement->temporaryExists) {
        unlinkat(replacement->folder, replacement->temporaryName, 0);
        replacement->temporaryExists = 0;
    }
    ReleaseSignals(&signals);
    CloseIfOpen(&file);
    // The image itself is on the disk; a folder that can't be synced can at
    // worst lose the new name to a power cut, which leaves the old file, whole.
    if (placed) {
        SyncFolder(replacement->folder);
        if (replacement->narrowed) {
            AddNotice(replacement,
                      Localized("The new image is readable by you alone; the file it replaced was not."));
        }
    }
    return unchanged || placed ? 1 : 0;
}

void AbandonReplacement(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);
    if (replacement->temporaryExists) {
        sigset_t signals;
        HoldSignals(&signals);
        unlinkat(replacement->folder, replacement->temporaryName, 0);
        replacement->temporaryExists = 0;
        ReleaseSignals(&signals);
    }
    EndReplacement(replacement, stream);
}

void EndReplacement(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);
    if (replacement->way == WAY_IN_PLACE) {
        CloseIfOpen(&replacement->file);
    }
    replacement->file = -1;
    CloseIfOpen(&replacement->replacedFile);
    CloseIfOpen(&replacement->folder);
    activeReplacement = nullptr;
}

const char* ReplacementNotice(const OutputReplacement* replacement) {
    return replacement->notice[0] != '\0' ? replacement->notice : nullptr;
}

FailureReason ReplacementFailure(const OutputReplacement* replacement) {
    return replacement->failure;
}
