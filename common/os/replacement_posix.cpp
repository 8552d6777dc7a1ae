// The output's replacement on Linux, in two ways (replacement_rules.h):
//
//   by a new file   made, given its rights, written and synced without a name,
//                   and only then named in one step: what stood under the
//                   name goes straight to the trash in that same step.
//   in place        a FIFO or device of the user's own (or root's), or a file
//                   of the user's own in a folder that takes no new file: the
//                   image is held aside until complete, a file's old bytes
//                   are copied into the trash, and only then is it written.
//
// Where the new image is made, and how it is named over a file that stands
// under the name:
//
//   the output on the home trash's mount      unnamed in the trash's "files";
//                                             named under a new trash entry
//                                             (its record first) and exchanged
//                                             (RENAME_EXCHANGE) with the
//                                             output's name: the entry then
//                                             holds the old file
//   any other file system (a card, a stick,   in the output's folder, unnamed
//   a second disk), or no exchange above      where it can be; the old file's
//                                             bytes copied into the home trash
//                                             (home_trash.h), then the image
//                                             exchanged with the name from its
//                                             hidden name, or renamed over it
//
// Where nothing stands under the name, the image is given it by a call that
// never replaces (linkat, renameat2 with RENAME_NOREPLACE), or where the file
// system has neither, by rename just after the name was seen free.
//
// The states of the output's name and the hidden name beside it, and what
// each step moves them to:
//
//   step                         output's name    .NAME.new             trash
//   ---------------------------  ---------------  --------------------  ------------------
//   image made unnamed           old file         -                     -
//     (no unnamed files)         old file         the image, unfinished -
//   record, image in the entry   old file         -                     record, the image
//   exchanged through the trash  the image        -                     record, old file
//   copied into the trash        old file         the image (linked)    record, a copy
//   exchanged beside             the image        old file (copied)     record, a copy
//   hidden name removed          the image        -                     record, a copy
//   renamed (no exchange)        the image        -                     record, a copy
//
// A signal that ends the run removes the hidden name while it holds the image
// (signals are held from the naming to the end). A SIGKILL may leave the
// hidden name, holding the image or a file already copied into the trash: the
// next run removes it by that exact name, once its lock shows its run ended.
// What a kill leaves half made in the trash, the trash's marks settle.
//
// On the way by a new file, a run locks its own new image (never waiting),
// so that the next run can tell a dead run's .NAME.new. The way by a copy
// can't tell which version a run displaced: the user's runs take turns there,
// under a lock in the home trash that no other user can reach (home_trash.h).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "language.h"
#include "output_replacement.h"
#include "path_walk.h"
#include "posix_files.h"
#include "report_text.h"

// Looks at a name that other runs keep putting files under.
constexpr int STANDING_FILE_LOOKS = 4;

// Hidden names tried beside the output for an image.
constexpr int HIDDEN_NAME_TRIES = 100;

// The replacement that a signal ending the run must clean up after.
static OutputReplacement* volatile activeReplacement;

// Only ever the run's new image stands under the hidden name while signals
// may arrive.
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

// Keeps why a step failed, from errno, unless a reason is known already.
static bool Failed(OutputReplacement* replacement, const char* operation) {
    if (replacement->failure.kind == FAILURE_UNKNOWN) {
        replacement->failure = FailureOfError(errno, operation);
    }
    return false;
}

// Keeps why the image's stream failed: the error its first failed write met
// (errno has moved on since), else what the last call said.
static bool StreamFailed(OutputReplacement* replacement) {
    if (replacement->streamState.failedError != 0) {
        errno = replacement->streamState.failedError;
    }
    return Failed(replacement, "write");
}

// Whether errno says the file system lacks the call, rather than that the
// call failed.
static bool Unsupported(int error) {
    return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS || error == EPERM;
}

static void AddNotice(OutputReplacement* replacement, const char* line);

// The hidden name beside the output for the new image: first ".NAME.new",
// which a run killed while its image had it leaves behind, and which the
// next run removes by that exact name; where a live run holds it or another
// user's file stands there, names marked with the process and the time. The whole name is kept where it fits: a name cut to
// fit is always marked, so that two names cut alike never share one.
static bool PickTemporaryName(OutputReplacement* replacement, int attempt) {
    const char* name = replacement->name;
    size_t nameLength = strlen(name);
    bool cut = 1 + nameLength + strlen(".new") > NAME_MAX;
    char suffix[64] = ".new";
    if (attempt > 0 || cut) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        snprintf(suffix, sizeof suffix, ".new%ld-%lx-%d", static_cast<long>(getpid()),
                 static_cast<unsigned long>(now.tv_nsec), attempt);
    }
    size_t kept = nameLength;
    size_t room = NAME_MAX - 1 - strlen(suffix);
    if (kept > room) {
        kept = room;
        while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
            --kept;  // never split a character
        }
    }
    return snprintf(replacement->temporaryName, sizeof replacement->temporaryName, ".%.*s%s", static_cast<int>(kept),
                    name, suffix) < static_cast<int>(sizeof replacement->temporaryName);
}

// Removes the image under the hidden name where a run of the user's own left
// it and has ended: every run holds its image locked while it lives.
static void RemoveEndedRunsImage(const OutputReplacement* replacement) {
    int left = openat(replacement->folder, replacement->temporaryName,
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat held, named;
    if (left >= 0 && fstat(left, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(left, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(replacement->folder, replacement->temporaryName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        unlinkat(replacement->folder, replacement->temporaryName, 0);
    }
    CloseIfOpen(&left);
}

// Locks a file just made under the hidden name, and tells whether the name
// still leads to it: until the lock is taken, another run may take it for an
// ended run's image.
static bool HoldsHiddenName(const OutputReplacement* replacement, int made) {
    struct stat held, named;
    return flock(made, LOCK_EX | LOCK_NB) == 0 && fstat(made, &held) == 0 &&
           fstatat(replacement->folder, replacement->temporaryName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Gives the new file a hidden name beside the output: made under it (file
// -1), or the unnamed file linked to it. The file, locked, or -1 with errno.
static int NameHidden(OutputReplacement* replacement, int file) {
    for (int attempt = 0; attempt < HIDDEN_NAME_TRIES; ++attempt) {
        if (!PickTemporaryName(replacement, attempt)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (attempt == 0) {
            RemoveEndedRunsImage(replacement);
        }
        sigset_t signals;
        HoldSignals(&signals);
        int named = file >= 0 ? (NameUnnamedFile(file, replacement->folder, replacement->temporaryName) ? file : -1)
                              : openat(replacement->folder, replacement->temporaryName,
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        int failure = errno;
        if (named >= 0 && file < 0 && !HoldsHiddenName(replacement, named)) {
            // Another run took the name, before it was locked, for an ended
            // run's image and removed it: another name is tried.
            close(named);
            named = -1;
            failure = EEXIST;
        }
        replacement->temporaryExists = named >= 0;
        ReleaseSignals(&signals);
        if (named >= 0 || failure != EEXIST) {
            errno = failure;
            return named;
        }
    }
    errno = EEXIST;
    return -1;
}

// Makes the new file in the output's folder, readable and writable by its
// owner only, and locked: unnamed where the file system allows it, else under
// a hidden name. -1 with errno set.
static int CreateNewFile(OutputReplacement* replacement) {
    int file = CreateUnnamedFile(replacement->folder);
    if (file >= 0) {
        flock(file, LOCK_EX | LOCK_NB);
        return file;
    }
    return errno == EOPNOTSUPP ? NameHidden(replacement, -1) : -1;
}

// Where a file stands under the name on the home trash's own mount, the image
// is made in the trash instead, to be exchanged from its entry there.
static int CreateNewFileInTrash(OutputReplacement* replacement) {
    static TrashOutcome opened;
    opened.notice[0] = '\0';
    if (!OpenHomeTrash(&replacement->trash, &opened)) {
        return -1;  // the copy's way says why, where it can't use the trash either
    }
    AddNotice(replacement, opened.notice);  // a trash made private
    int file = -1;
    if (!replacement->trash.shared && OnTheTrashsMount(replacement->trash, replacement->folder)) {
        file = CreateUnnamedFile(replacement->trash.files);
    }
    if (file < 0) {
        CloseHomeTrash(&replacement->trash);
    }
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

static FILE* GiveUp(OutputReplacement* replacement, int* created, const char* operation) {
    Failed(replacement, operation);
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
    replacement->trash = {-1, -1, false};
    replacement->imageInTrash = false;
    replacement->unlockedNaming = false;
    replacement->temporaryExists = 0;
    replacement->way = WAY_REFUSED;
    replacement->notice[0] = '\0';
    replacement->narrowed = false;
    replacement->streamState = {-1, 0, 0};
    activeReplacement = replacement;
    CleanUpOnSignal(RemoveActiveTemporaryName);
    int created = -1;

    NameFacts facts = {};
    bool systemLink = false;
    errno = 0;
    replacement->folder =
        OpenFinalFolderOf(AT_FDCWD, outputPath, replacement->name, sizeof replacement->name, &facts.existing,
                          &systemLink);
    // The system's link to an open file names no folder a new file could be
    // made in (a deleted file's, say).
    // Refused by the link rules, or not found: the message says it all.
    if (replacement->folder < 0 || systemLink || !ProbeFolder(replacement->folder, &facts.folder)) {
        errno = 0;
        return GiveUp(replacement, &created, "open");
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
    if (existing.kind == FILE_ABSENT || existing.kind == FILE_REGULAR) {
        created = CreateNewFile(replacement);
    }
    int failure = errno;
    bool refused = created < 0 && (failure == EACCES || failure == EPERM || failure == EROFS);
    facts.folderTakesNewFile = created >= 0;
    if (created < 0 && existing.kind != FILE_FIFO && existing.kind != FILE_DEVICE && !refused) {
        return GiveUp(replacement, &created, "create");  // no new file for another reason than the folder's
    }
    FailureReason refusal = NO_FAILURE_REASON;
    replacement->way = ChooseWay(facts, &refusal);
    replacement->judged = facts;
    replacement->inputKnown = input.known;
    replacement->inputDevice = input.device;
    replacement->inputIdentity = input.identity;
    if (replacement->way == WAY_RENAME) {
        if (existing.kind == FILE_REGULAR) {
            int inTrash = CreateNewFileInTrash(replacement);
            // Only where the image gets there the group it gets beside the
            // output (a set-group folder's, say).
            struct stat beside, there;
            if (inTrash >= 0 && (fstat(created, &beside) != 0 || fstat(inTrash, &there) != 0 ||
                                 beside.st_gid != there.st_gid)) {
                CloseIfOpen(&inTrash);
                CloseHomeTrash(&replacement->trash);
            }
            if (inTrash >= 0) {
                flock(inTrash, LOCK_EX | LOCK_NB);
                if (replacement->temporaryExists) {
                    unlinkat(replacement->folder, replacement->temporaryName, 0);
                    replacement->temporaryExists = 0;
                }
                CloseIfOpen(&created);
                created = inTrash;
                replacement->imageInTrash = true;
            }
        }
        GiveImageRights(created, replacement->folder, replacement->replacedFile, input, &replacement->narrowed);
        CloseIfOpen(&replacement->replacedFile);
        replacement->file = created;
        FILE* stream = StreamOnFile(created, &replacement->streamState);
        return stream != nullptr ? stream : GiveUp(replacement, &created, "create");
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
        return held != nullptr ? held : GiveUp(replacement, &created, "create");
    }
    // Refused by the rules, which say why, or by the folder, which the
    // system's answer tells of.
    replacement->failure = refusal;
    errno = refused ? failure : 0;
    return GiveUp(replacement, &created, "create");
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

// Puts a whole copy of the old file, open as file, into the trash. Where the
// trash can't take it, the run fails, saying why, and nothing is replaced.
static bool KeepCopy(OutputReplacement* replacement, int file) {
    static TrashOutcome outcome;
    if (TrashCopyOfFile(file, replacement->folder, replacement->name, &outcome) == 0) {
        if (replacement->failure.kind == FAILURE_UNKNOWN) {
            replacement->failure = {FAILURE_NOT_TRASHED, outcome.notKept, 0};
        }
        return false;
    }
    AddNotice(replacement, outcome.notice);
    return true;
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
        return Failed(replacement, "write");
    }
    if (!S_ISREG(status.st_mode)) {
        return ((lseek(replacement->file, 0, SEEK_SET) == 0 || errno == ESPIPE) &&
                WriteHeldImage(held, replacement->file, length, false, false) && SyncFile(replacement->file)) ||
               Failed(replacement, "write");
    }
    if (FileHoldsStream(replacement->file, held, length)) {
        return true;
    }
    if (!ReserveLength(replacement->file, length)) {
        return Failed(replacement, "fallocate");
    }
    sigset_t signals;
    HoldSignals(&signals);
    bool kept = KeepCopy(replacement, replacement->file);
    bool longer = static_cast<uint64_t>(status.st_size) > length;
    bool written = kept && ((WriteHeldImage(held, replacement->file, length, true, longer) &&
                             SyncFile(replacement->file)) ||
                            Failed(replacement, "write"));
    ReleaseSignals(&signals);
    return written;
}

// Whether this run may put its image in the place of what stands at
// folder/name now: the file the way was chosen from, or one that came under
// the name since and that the same rules let a new file replace. A refusal
// keeps the rules' reason for it.
static bool MayDisplace(OutputReplacement* replacement, int folder, const char* name) {
    NameFacts now = replacement->judged;
    if (!ProbeName(folder, name, &now.existing)) {
        return false;
    }
    const FileFacts& judged = replacement->judged.existing;
    if (now.existing.kind == judged.kind && now.existing.device == judged.device &&
        now.existing.identity == judged.identity) {
        return true;
    }
    now.isTheInput = replacement->inputKnown && now.existing.device == replacement->inputDevice &&
                     now.existing.identity == replacement->inputIdentity;
    int opened = now.existing.kind == FILE_REGULAR ? OpenExisting(folder, name, now.existing) : -1;
    now.existingWritable = opened >= 0;
    CloseIfOpen(&opened);
    now.folderTakesNewFile = true;
    FailureReason refusal = NO_FAILURE_REASON;
    if (ChooseWay(now, &refusal) == WAY_RENAME) {
        return true;
    }
    if (replacement->failure.kind == FAILURE_UNKNOWN) {
        replacement->failure = refusal;
    }
    return false;
}

// Gives the image the output's name where nothing stands there, never
// replacing anything; false with errno set (EEXIST: the name is taken).
// Without the no-replace rename and hard links, the name is seen free and
// then renamed to: that only in the user's turn (locked), else false with
// errno ENOLCK, so that runs at once never rename over each other's image.
static bool NameWhereFree(OutputReplacement* replacement, int file, bool locked) {
    int folder = replacement->folder;
    if (!replacement->temporaryExists) {
        return NameUnnamedFile(file, folder, replacement->name);
    }
    const char* hidden = replacement->temporaryName;
    bool named = renameat2(folder, hidden, folder, replacement->name, RENAME_NOREPLACE) == 0;
    if (!named && Unsupported(errno)) {
        // No rename that never replaces: a second name, then the first goes;
        // where there are no hard links either, the rename that every file
        // system has, just after seeing the name free.
        named = linkat(folder, hidden, folder, replacement->name, 0) == 0;
        if (named) {
            unlinkat(folder, hidden, 0);
        } else if (Unsupported(errno) && !locked) {
            errno = ENOLCK;
        } else if (Unsupported(errno)) {
            FileFacts standing;
            named = ProbeName(folder, replacement->name, &standing) && standing.kind == FILE_ABSENT &&
                    renameat(folder, hidden, folder, replacement->name) == 0;
            errno = named || standing.kind == FILE_ABSENT ? errno : EEXIST;
        }
    }
    replacement->temporaryExists = named ? 0 : replacement->temporaryExists;
    return named;
}

// Moves the image from its trash entry to a hidden name beside the output.
static bool MoveOutOfTrash(OutputReplacement* replacement, const char* entryName) {
    for (int attempt = 0; attempt < HIDDEN_NAME_TRIES; ++attempt) {
        if (!PickTemporaryName(replacement, attempt)) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (attempt == 0) {
            RemoveEndedRunsImage(replacement);
        }
        if (renameat2(replacement->trash.files, entryName, replacement->folder, replacement->temporaryName,
                      RENAME_NOREPLACE) == 0) {
            replacement->temporaryExists = 1;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// What an exchange through the trash came to.
enum ExchangeResult { EXCHANGED, NOT_EXCHANGED, NAME_GONE, EXCHANGE_FAILED };

// Exchanges the image, named under a new trash entry, with the file under the
// output's name: the entry then holds the old file.
static ExchangeResult ExchangeThroughTrash(OutputReplacement* replacement, int file) {
    const HomeTrash& trash = replacement->trash;
    static TrashEntry entry;
    static TrashOutcome outcome;
    outcome.notice[0] = '\0';
    if (!BeginExchangedEntry(trash, file, replacement->folder, replacement->name, &entry, &outcome)) {
        return NOT_EXCHANGED;  // the copy's way says why, where it fails too
    }
    if (renameat2(trash.files, entry.name, replacement->folder, replacement->name, RENAME_EXCHANGE) != 0) {
        int failure = errno;
        bool goesOn = failure == ENOENT || Unsupported(failure);
        // Named once, the image can't be linked again: it leaves the trash
        // for its hidden name beside the output, to be named from there.
        bool movedOut = goesOn && MoveOutOfTrash(replacement, entry.name);
        DropExchangedEntry(trash, &entry);
        errno = movedOut ? failure : errno;
        if (!movedOut) {
            Failed(replacement, goesOn ? "rename" : "exchange");
            return EXCHANGE_FAILED;
        }
        return failure == ENOENT ? NAME_GONE : NOT_EXCHANGED;
    }
    if (!MayDisplace(replacement, trash.files, entry.name)) {
        // What came under the name meanwhile is put back, and the run fails;
        // where it can't be, both stay where they are, nothing lost.
        if (renameat2(trash.files, entry.name, replacement->folder, replacement->name, RENAME_EXCHANGE) == 0) {
            DropExchangedEntry(trash, &entry);
        }
        return EXCHANGE_FAILED;
    }
    SettleExchangedEntry(trash, &entry, &outcome);
    AddNotice(replacement, outcome.notice);
    return EXCHANGED;
}

// Copies the old file, standing under the name, into the trash, then puts
// the image in its place: where the output is on another file system than
// the home trash (a card, a stick, a second disk), or the exchange through
// the trash failed. Where no trash takes the copy, nothing is replaced.
static bool CopyThenRename(OutputReplacement* replacement, int file, const FileFacts& standing) {
    int folder = replacement->folder;
    int old = openat(folder, replacement->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (old < 0 && errno != ENOENT) {
        replacement->failure = {FAILURE_NOT_TRASHED, "it can't be read", 0};
        return false;  // a file that can't be read can't be copied into the trash
    }
    struct stat status;
    if (old < 0 || fstat(old, &status) != 0 || static_cast<uint64_t>(status.st_ino) != standing.identity ||
        static_cast<uint64_t>(status.st_dev) != standing.device) {
        CloseIfOpen(&old);
        errno = EAGAIN;
        return false;  // changed meanwhile: looked at again
    }
    bool kept = KeepCopy(replacement, old);
    CloseIfOpen(&old);
    if (!kept) {
        return false;
    }
    if (!replacement->temporaryExists && NameHidden(replacement, file) < 0) {
        return Failed(replacement, "link");
    }
    // Exchanged where the file system can: what comes back is then the file
    // just copied, or one that came meanwhile, which is copied too; either
    // goes from the hidden name. Else the rename that every file system has.
    if (renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_EXCHANGE) == 0) {
        FileFacts back;
        bool copied = ProbeName(folder, replacement->temporaryName, &back) && back.identity == standing.identity &&
                      back.device == standing.device;
        if (!copied && !MayDisplace(replacement, folder, replacement->temporaryName)) {
            // Another user's file came: put back, and the run fails.
            if (renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_EXCHANGE) != 0) {
                replacement->temporaryExists = 0;  // theirs stays where it is
            }
            return false;
        }
        if (!copied) {
            old = openat(folder, replacement->temporaryName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            kept = old >= 0 ? KeepCopy(replacement, old) : Failed(replacement, "open");
            CloseIfOpen(&old);
            if (!kept) {
                // Not in the trash: put back under its name, and the run fails.
                if (renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_EXCHANGE) != 0) {
                    replacement->temporaryExists = 0;  // it stays where it is
                }
                return false;
            }
        }
        unlinkat(folder, replacement->temporaryName, 0);
    } else if (errno == ENOENT) {
        errno = EAGAIN;
        return false;  // the name went meanwhile: looked at again
    } else if (!Unsupported(errno) || renameat(folder, replacement->temporaryName, folder, replacement->name) != 0) {
        return Failed(replacement, "rename");
    }
    replacement->temporaryExists = 0;
    return true;
}

// Takes the lock that keeps the user's replacements by copy apart, in the
// home trash, opened for it where it is not open yet.
static bool LockForCopy(OutputReplacement* replacement, int* lock) {
    static TrashOutcome opened;
    if (replacement->trash.files < 0) {
        opened.notice[0] = '\0';
        opened.notKept = nullptr;
        if (!OpenHomeTrash(&replacement->trash, &opened)) {
            replacement->failure = {FAILURE_NOT_TRASHED, opened.notKept, 0};
            return false;
        }
        AddNotice(replacement, opened.notice);
    }
    *lock = LockReplacingByCopy(replacement->trash);
    if (*lock < 0) {
        replacement->failure = errno == EBUSY ? FailureReason{FAILURE_IN_USE, nullptr, 0}
                                              : FailureReason{FAILURE_NOT_TRASHED, "the trash can't be written", 0};
    }
    return *lock >= 0;
}

// Puts the new file, complete and synced, under the name in one step, and
// what it displaced in the trash. Signals are held throughout. The way by a
// copy holds the user's lock from the look at what stands under the name to
// the rename, so that runs at once each copy the version they displace.
static bool PutUnderNameHolding(OutputReplacement* replacement, int file, int* lock) {
    for (int look = 0; look < STANDING_FILE_LOOKS; ++look) {
        FileFacts standing;
        if (!ProbeName(replacement->folder, replacement->name, &standing)) {
            return Failed(replacement, "stat");
        }
        if (standing.kind == FILE_ABSENT) {
            if (NameWhereFree(replacement, file, *lock >= 0 || replacement->unlockedNaming)) {
                return true;
            }
            if (errno == ENOLCK) {
                // Where the user has no trash to take turns in, there is no
                // old file to keep either: the name is taken as it is seen.
                if (!LockForCopy(replacement, lock)) {
                    if (replacement->failure.kind != FAILURE_NOT_TRASHED) {
                        return false;
                    }
                    replacement->failure = NO_FAILURE_REASON;
                    replacement->unlockedNaming = true;
                }
                continue;  // looked at again, in the user's turn
            }
            if (errno != EEXIST) {
                return Failed(replacement, replacement->temporaryExists ? "rename" : "link");
            }
            continue;  // another file came meanwhile
        }
        if (!MayDisplace(replacement, replacement->folder, replacement->name)) {
            return false;  // another user's file came
        }
        if (replacement->imageInTrash) {
            ExchangeResult exchanged = ExchangeThroughTrash(replacement, file);
            if (exchanged == EXCHANGED || exchanged == EXCHANGE_FAILED) {
                return exchanged == EXCHANGED;
            }
            replacement->imageInTrash = false;  // it has left the trash: the copy's way from here
            if (exchanged == NAME_GONE) {
                continue;
            }
        }
        if (*lock < 0) {
            if (!LockForCopy(replacement, lock)) {
                return false;
            }
            continue;  // looked at again, under the lock
        }
        if (CopyThenRename(replacement, file, standing)) {
            return true;
        }
        if (errno != EAGAIN) {
            return false;
        }
    }
    // Other files kept coming under the name while it was looked at.
    if (replacement->failure.kind == FAILURE_UNKNOWN) {
        replacement->failure = {FAILURE_IN_USE, nullptr, 0};
    }
    return false;
}

static bool PutUnderName(OutputReplacement* replacement, int file) {
    int lock = -1;
    bool placed = PutUnderNameHolding(replacement, file, &lock);
    CloseIfOpen(&lock);
    return placed;
}

// Whether what stands under the name now holds the image already: then it is
// kept as it is.
static bool NameHoldsImage(OutputReplacement* replacement, int file) {
    if (!MayDisplace(replacement, replacement->folder, replacement->name)) {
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
        complete = (complete || StreamFailed(replacement)) && WriteInPlace(replacement, *stream);
        CloseStream(stream);
        return complete ? 1 : 0;
    }
    // The stream owns the file; a second descriptor keeps it for the naming,
    // so that a close that fails (on a network file system, say) stops the
    // success message before anything is named.
    complete = complete || StreamFailed(replacement);
    int file = complete && (SyncFile(replacement->file) || Failed(replacement, "fsync")) ? dup(replacement->file)
                                                                                          : -1;
    complete = (fclose(*stream) == 0 || Failed(replacement, "write")) && file >= 0;
    *stream = nullptr;
    replacement->file = -1;
    bool placed = false;
    bool unchanged = complete && NameHoldsImage(replacement, file);
    sigset_t signals;
    HoldSignals(&signals);
    if (complete && !unchanged) {
        placed = PutUnderName(replacement, file);
    }
    if (!placed && replacement->temporaryExists) {
        unlinkat(replacement->folder, replacement->temporaryName, 0);
        replacement->temporaryExists = 0;
    }
    ReleaseSignals(&signals);
    CloseIfOpen(&file);
    CloseHomeTrash(&replacement->trash);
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
    if (*stream != nullptr && ferror(*stream) != 0) {
        StreamFailed(replacement);  // a write of the conversion's failed
    }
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
    CloseHomeTrash(&replacement->trash);
    CloseIfOpen(&replacement->folder);
    activeReplacement = nullptr;
}

const char* ReplacementNotice(const OutputReplacement* replacement) {
    return replacement->notice[0] != '\0' ? replacement->notice : nullptr;
}

FailureReason ReplacementFailure(const OutputReplacement* replacement) {
    return replacement->failure;
}
