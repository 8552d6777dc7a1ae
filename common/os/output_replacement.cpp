#include "output_replacement.h"

#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdio.h>
#endif

#include "trash.h"

// Links followed from an output's name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

// Longest wait for a file that another run is reading or writing, or for the
// turn in a folder.
constexpr unsigned LOCK_WAIT_SECONDS = 3;

// Looks at a name that another program keeps putting files under before the
// file there is replaced without a copy.
constexpr int STANDING_FILE_LOOKS = 3;

// The replacement that a signal ending the run must clean up after.
static OutputReplacement* volatile activeReplacement;

// Anyone but the user or the folder's owner could have planted such a link to
// send the output somewhere the user never meant: in a sticky folder that
// everyone, or only its group, may write.
bool MayFollowLink(const FolderFacts& folder, const FileFacts& link) {
    bool shared = folder.stickyWorldWritable || folder.stickyGroupWritable;
    return !shared || link.owner == RunningUser() || link.owner == folder.owner;
}

// Another ordinary user's link may only lead to what that user owns: a step
// from their link to a file, device or folder of someone else (root's
// included) would let them aim the run at what they can't write themselves.
bool MayLeadTo(const FileFacts& link, uint32_t destinationOwner) {
    return link.owner == RunningUser() || link.owner == 0 || link.owner == destinationOwner;
}

// In a sticky folder that others may write, an existing file or FIFO is
// written or replaced only when it belongs to the user or to the folder's
// owner: another user's file there may be bait.
static bool IsShared(const FolderFacts& folder) {
    return folder.stickyWorldWritable || folder.stickyGroupWritable;
}

static bool MayWriteExisting(const FolderFacts& folder, const FileFacts& existing) {
    bool shared = IsShared(folder);
    bool guarded = existing.kind == FILE_REGULAR || existing.kind == FILE_FIFO;
    return !shared || !guarded || existing.owner == RunningUser() || existing.owner == folder.owner;
}

// A sticky folder lets only the file's owner, the folder's owner or root take
// a name away, a rename over it included.
static bool MayRenameOver(const FolderFacts& folder, const FileFacts& existing) {
    uint32_t user = RunningUser();
    return !folder.sticky || user == 0 || existing.owner == user || folder.owner == user;
}

// Whether the image may be written in place into the existing file (open as
// file) without giving it a reader who could not read the input. Its owner
// may always make it readable, to themselves or to anyone, so another user's
// file, FIFO or device is written only where its owner may read the input;
// and whoever its rights let open it reads what is written: a FIFO's reader
// too, whose rights were checked when it opened the FIFO and could have been
// widened since only by its owner. The user's own FIFOs and devices, and
// root's devices (/dev/null), take the image as ever: their owner chose who
// reads them. A regular file that the user may narrow (the user's own, or
// any as root) is not judged until narrow is set, just before its first byte
// is written: then it loses the rights of everyone who may not read the
// input, as a new file replacing it would.
static bool GivesNoNewReader(SystemFile file, const FileFacts& existing, bool narrow) {
    uint32_t user = RunningUser();
    if (existing.kind != FILE_REGULAR &&
        (existing.owner == user || (existing.kind == FILE_DEVICE && existing.owner == 0))) {
        return true;
    }
    if (existing.owner != user && existing.owner != 0 && !InputReadableBy(existing.owner)) {
        return false;
    }
    bool narrowable = existing.kind == FILE_REGULAR && (existing.owner == user || user == 0);
    if (narrowable && !narrow) {
        return true;
    }
    return ReadersWithinTheInputs(file, narrowable ? 1 : 0) != 0;
}

static bool CopyName(const char* name, char (&into)[PATH_CAPACITY]) {
    size_t length = strlen(name);
    if (length == 0 || length >= PATH_CAPACITY) {
        return false;
    }
    memcpy(into, name, length + 1);
    return true;
}

// Follows the links that start at the output's name, each one only where the
// rules for shared folders allow it, to the folder and name of the file they
// lead to (which need not exist yet). Leaves what stands there in existing.
static bool FollowOutputName(OutputReplacement* replacement, const char* outputPath, FileFacts* existing) {
    int linksLeft = LINK_HOPS;
    const char* name = nullptr;
    replacement->folder = OpenFolderOf(NO_SYSTEM_FILE, outputPath, &name, &linksLeft);
    if (replacement->folder == NO_SYSTEM_FILE || !CopyName(name, replacement->name) ||
        !ProbeName(replacement->folder, replacement->name, existing)) {
        return false;
    }
    for (;;) {
        if (existing->kind != FILE_LINK) {
            return true;
        }
        FolderFacts folder;
        char text[PATH_CAPACITY];
        if (--linksLeft < 0 || !ProbeFolder(replacement->folder, &folder) || !MayFollowLink(folder, *existing) ||
            !ReadLinkText(replacement->folder, replacement->name, *existing, text, sizeof text)) {
            return false;
        }
        // A relative link is read from the folder that holds it.
        FileFacts link = *existing;
        SystemFile next = OpenFolderOf(replacement->folder, text, &name, &linksLeft);
        if (next == NO_SYSTEM_FILE) {
            return false;
        }
        CloseSystemFile(replacement->folder);
        replacement->folder = next;
        // What the link leads to: the file there, or where there is none, the
        // folder that a new file would be made in. What was judged here is
        // what the replacement goes on with.
        FolderFacts destinationFolder;
        if (!CopyName(name, replacement->name) || !ProbeName(replacement->folder, replacement->name, existing) ||
            !ProbeFolder(replacement->folder, &destinationFolder) ||
            !MayLeadTo(link, existing->kind == FILE_ABSENT ? destinationFolder.owner : existing->owner)) {
            return false;
        }
    }
}

// Takes the turn, shared or alone, that runs replacing names in the folder
// take from the look at what stands under a name to the rename over it, so
// that no run judges, trashes or replaces a file while another run has a
// second name of it in the trash or has just put its own image there. Where
// the folder can't be read, or another process keeps the turn past the wait,
// the run goes on without it: nobody's lock may stop a run. NO_SYSTEM_FILE
// then.
static SystemFile TakeFolderTurn(SystemFile folder, bool alone) {
    SystemFile turn = OpenFolderForTurns(folder);
    if (turn != NO_SYSTEM_FILE && !LockWithTimeLimit(turn, alone, LOCK_WAIT_SECONDS)) {
        CloseSystemFile(turn);
        turn = NO_SYSTEM_FILE;
    }
    return turn;
}

static void EndFolderTurn(SystemFile turn) {
    if (turn != NO_SYSTEM_FILE) {
        CloseSystemFile(turn);
    }
}

// Closes whatever the replacement holds but the stream; the temporary file
// must be gone already.
static void LetGo(OutputReplacement* replacement) {
    if (replacement->inPlace && replacement->file != NO_SYSTEM_FILE) {
        CloseSystemFile(replacement->file);
    }
    replacement->file = NO_SYSTEM_FILE;
    if (replacement->folder != NO_SYSTEM_FILE) {
        CloseSystemFile(replacement->folder);
        replacement->folder = NO_SYSTEM_FILE;
    }
    activeReplacement = nullptr;
}

static FILE* GiveUp(OutputReplacement* replacement) {
    FILE* none = nullptr;
    AbandonReplacement(replacement, &none);
    return nullptr;
}

FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath) {
    replacement->folder = NO_SYSTEM_FILE;
    replacement->file = NO_SYSTEM_FILE;
    replacement->temporaryExists = 0;
    replacement->inPlace = false;
    replacement->notice = nullptr;
    activeReplacement = replacement;

    FileFacts existing;
    if (!FollowOutputName(replacement, outputPath, &existing)) {
        return GiveUp(replacement);
    }
    NoteOutputFolder(replacement->folder);
    // Looked at again in turn: another run's trash entry, a second name of
    // the file for a moment, must not make it look hard-linked.
    SystemFile turn = TakeFolderTurn(replacement->folder, false);
    bool looked = ProbeName(replacement->folder, replacement->name, &existing);
    EndFolderTurn(turn);
    if (!looked || existing.kind == FILE_LINK) {
        return GiveUp(replacement);  // a link put there during the run
    }
    replacement->replaced = existing;
    SystemFile existingFile = NO_SYSTEM_FILE;
    bool planted = false;
    if (existing.kind != FILE_ABSENT) {
        FolderFacts folder;
        if (existing.kind == FILE_DIRECTORY || IsTheOpenInput(existing) ||
            !ProbeFolder(replacement->folder, &folder) || !MayWriteExisting(folder, existing)) {
            return GiveUp(replacement);
        }
        // Opened to learn whether the output may be written at all; kept when
        // it is written in place.
        existingFile = OpenExistingForWriting(replacement->folder, replacement->name, existing);
        if (existingFile == NO_SYSTEM_FILE) {
            return GiveUp(replacement);
        }
        // Renaming over a device or over one of several hard links would cut
        // the user's file off from its other names; and a sticky folder lets
        // only the file's or the folder's owner take a name away. But in a
        // shared folder a second name may have been planted there by anyone
        // for any file of the user's: such a file is only ever renamed over.
        planted = existing.kind == FILE_REGULAR && existing.links > 1 && IsShared(folder);
        if (planted && !MayRenameOver(folder, existing)) {
            CloseSystemFile(existingFile);
            return GiveUp(replacement);
        }
        replacement->inPlace = existing.kind != FILE_REGULAR || (existing.links > 1 && !planted) ||
                               !MayRenameOver(folder, existing);
    }

    if (!replacement->inPlace) {
        bool refused = false;
        SignalState signals;
        HoldSignals(&signals);
        SystemFile created = CreateBeside(replacement->folder, replacement->name, replacement->temporaryName,
                                          sizeof replacement->temporaryName, &refused);
        replacement->temporaryExists = created != NO_SYSTEM_FILE;
        ReleaseSignals(&signals);
        if (created != NO_SYSTEM_FILE) {
            if (existingFile != NO_SYSTEM_FILE) {
                TakeOwnerAndMode(created, existingFile, existing);
                CloseSystemFile(existingFile);  // held, it would keep the rename from replacing it
            } else {
                TakeNewFileMode(created);
            }
            replacement->file = created;
            FILE* stream = StreamOnNewFile(created, &replacement->streamState);
            if (stream == nullptr) {
                CloseSystemFile(created);
                replacement->file = NO_SYSTEM_FILE;
                return GiveUp(replacement);
            }
            return stream;
        }
        if (existingFile == NO_SYSTEM_FILE || !refused || planted) {
            if (existingFile != NO_SYSTEM_FILE) {
                CloseSystemFile(existingFile);
            }
            return GiveUp(replacement);
        }
        replacement->inPlace = true;  // the folder takes no new file, but the output may be written
    }

    replacement->file = existingFile;
    if (!GivesNoNewReader(existingFile, existing, false)) {
        return GiveUp(replacement);
    }
    // Runs that write one file in place take turns, and a run reading it
    // waits for the whole of it.
    if (existing.kind == FILE_REGULAR && !LockWithTimeLimit(existingFile, true, LOCK_WAIT_SECONDS)) {
        return GiveUp(replacement);
    }
    FILE* held = StreamForHeldImage();
    return held != nullptr ? held : GiveUp(replacement);
}

// Copies bytes from to to of the held image into the file: at the same place
// in a regular file, in turn into a FIFO or a device.
// *touched is set once a byte has reached the file.
static bool CopyHeldImage(FILE* held, SystemFile file, uint64_t from, uint64_t to, bool positioned,
                          bool* touched = nullptr) {
    static unsigned char chunk[65536];
    if (fseek(held, static_cast<long>(from), SEEK_SET) != 0) {
        return false;
    }
    for (uint64_t offset = from; offset < to;) {
        size_t wanted = to - offset < sizeof chunk ? static_cast<size_t>(to - offset) : sizeof chunk;
        if (fread(chunk, 1, wanted, held) != wanted) {
            return false;
        }
        size_t written = 0;
        bool whole = positioned ? WriteAt(file, offset, chunk, wanted, &written) : WriteAll(file, chunk, wanted);
        if (touched != nullptr && written > 0) {
            *touched = true;
        }
        if (!whole) {
            return false;
        }
        offset += wanted;
    }
    return true;
}

// Writes the complete image, held aside until now, over the file. A FIFO or a
// device takes it in turn, with nothing to cut, and stays stoppable however
// slow its reader. A regular file that holds the image already is left as it
// is. Any other first leaves a copy of its old bytes in the trash (where the
// copy finds no room, it is not written at all); then it takes the part of the image past its present end, which is
// cut off again where the disk has no room for it; then its start is
// overwritten, which needs no new room, and it is cut to the image's length.
// Signals wait until that is done. The copy stays in the trash once the file
// has been touched, whether or not the rest then fails.
static bool WriteHeldImageInPlace(OutputReplacement* replacement, FILE* held) {
    long end = ftell(held);
    if (end < 0) {
        return false;
    }
    uint64_t length = static_cast<uint64_t>(end);
    // Judged again, and a file of the user's cut down now: another user may
    // have widened the rights of their FIFO or file meanwhile.
    if (replacement->replaced.kind != FILE_REGULAR) {
        return GivesNoNewReader(replacement->file, replacement->replaced, true) && RewindFile(replacement->file) &&
               CopyHeldImage(held, replacement->file, 0, length, false) && SyncFile(replacement->file);
    }
    if (HoldsImage(replacement->folder, replacement->name, replacement->replaced, held, length)) {
        return true;  // the image is there already: nothing to copy or write
    }
    if (!GivesNoNewReader(replacement->file, replacement->replaced, true)) {
        return false;
    }
    uint64_t oldLength = 0;
    if (!LengthOf(replacement->file, &oldLength) || !ReserveLength(replacement->file, length)) {
        return false;
    }
    SignalState signals;
    HoldSignals(&signals);
#if defined(_WIN32)
    static TrashEntry copy;
    copy.notice = nullptr;
    copy.changed = false;
    copy.noRoom = false;
    bool kept = TrashCopyOf(replacement->folder, replacement->name, replacement->replaced, &copy);
    if (!kept && copy.noRoom) {
        // A disk or a file-size limit that leaves no room for the copy may
        // leave none for the image either: the file is left whole instead.
        ReleaseSignals(&signals);
        return false;
    }
    replacement->notice = copy.notice;
#else
    // The old bytes are in the trash before the first byte of the image is
    // written; where they can't be, the file is not written at all.
    // A disk or a file-size limit that leaves no room for the copy may leave
    // none for the image either: the file is left whole instead.
    static TrashOutcome copy;
    if (!TrashCopyOfFile(static_cast<int>(replacement->file), static_cast<int>(replacement->folder),
                         replacement->name, &copy) &&
        (strstr(copy.notice, "no room") != nullptr || strstr(copy.notice, "file-size limit") != nullptr)) {
        ReleaseSignals(&signals);
        return false;
    }
    replacement->notice = copy.notice;
#endif
    // Touched: the file holds a byte of the image, the old bytes are not
    // alone there any more.
    bool endTouched = false;
    bool startTouched = false;
    bool written = true;
    if (length > oldLength) {
        written = CopyHeldImage(held, replacement->file, oldLength, length, true, &endTouched) &&
                  SyncFile(replacement->file);
        if (!written && CutToLength(replacement->file, oldLength)) {
            endTouched = false;  // the old bytes alone again
        }
    }
    bool startWritten = written && CopyHeldImage(held, replacement->file, 0, length < oldLength ? length : oldLength,
                                                 true, &startTouched);
    if (written && !startWritten && length > oldLength && CutToLength(replacement->file, oldLength)) {
        endTouched = false;  // at least the old length again
    }
    // A file that the image lengthened has its length already.
    written = startWritten && (length >= oldLength || CutToLength(replacement->file, length)) &&
              SyncFile(replacement->file);
    bool touched = endTouched || startTouched;
#if defined(_WIN32)
    if (kept && touched) {
        KeepTrashEntry(&copy);
    } else if (kept) {
        UndoTrashEntry(&copy);
    }
#endif
    if (!touched) {
        replacement->notice = nullptr;  // nothing of the old file was lost
    }
    ReleaseSignals(&signals);
    return written;
}

#if defined(_WIN32)
// Looks at what stands under the name now and, unless it holds the image
// already (*unchanged), puts it in the trash: the file that the run began
// with, or one that another run or program put there meanwhile. A name that
// keeps changing is looked at a few times at most. Anything else there (a
// link put there during the run) holds no bytes to keep: the rename replaces
// the name, never what it leads to. Returns false where the name can't be
// looked at.
static bool ClearName(OutputReplacement* replacement, TrashEntry* trashed, bool* unchanged, bool* inTrash) {
    *unchanged = false;
    *inTrash = false;
    for (int look = 0; look < STANDING_FILE_LOOKS; ++look) {
        FileFacts standing;
        if (!ProbeName(replacement->folder, replacement->name, &standing)) {
            return false;
        }
        if (standing.kind != FILE_REGULAR) {
            return true;
        }
        if (SameContents(replacement->file, replacement->folder, replacement->name)) {
            *unchanged = true;
            return true;
        }
        trashed->notice = nullptr;
        trashed->changed = false;
        trashed->noRoom = false;
        *inTrash = TrashReplacedFile(replacement->folder, replacement->name, standing, trashed);
        if (*inTrash || !trashed->changed) {
            return true;
        }
    }
    return true;  // it keeps changing: the notice says that it could not be kept
}

#else
// Whether what stands under the name now holds the image already.
static bool HoldsTheImage(OutputReplacement* replacement, bool* unchanged) {
    FileFacts standing;
    if (!ProbeName(replacement->folder, replacement->name, &standing)) {
        return false;
    }
    *unchanged = standing.kind == FILE_REGULAR &&
                 SameContents(replacement->file, replacement->folder, replacement->name);
    return true;
}

// Puts the image under the name in one step. A regular file that stood
// there comes back under the temporary name in that same step and goes to
// the trash; what no trash takes is removed, and the notice says why.
static bool ReplaceName(OutputReplacement* replacement, TrashOutcome* trashed) {
    int folder = static_cast<int>(replacement->folder);
    FileFacts standing;
    if (ProbeName(replacement->folder, replacement->name, &standing) && standing.kind == FILE_REGULAR &&
        renameat2(folder, replacement->temporaryName, folder, replacement->name, RENAME_EXCHANGE) == 0) {
        replacement->temporaryExists = 0;
        if (!TrashDisplacedFile(folder, replacement->temporaryName, replacement->name, trashed)) {
            RemoveName(replacement->folder, replacement->temporaryName);
        }
        return true;
    }
    bool renamed = RenameOver(replacement->folder, replacement->temporaryName, replacement->name);
    if (renamed) {
        replacement->temporaryExists = 0;
    }
    return renamed;
}
#endif

int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (replacement->inPlace) {
        complete = complete && WriteHeldImageInPlace(replacement, *stream);
        CloseStream(stream);
        return complete ? 1 : 0;
    }
    complete = complete && SyncFile(replacement->file);
    // One entry of the trash, at most, per run; large on some systems.
#if defined(_WIN32)
    static TrashEntry trashed;
    trashed.notice = nullptr;
    bool inTrash = false;
#else
    static TrashOutcome trashed;
    trashed.notice[0] = '\0';
#endif
    bool unchanged = false;
    // From the look at what stands under the name to the rename, other runs
    // wait. The trash entry and the rename are one step for the signals that
    // end a run: an entry is never left behind for a file that still stands
    // under its name.
    SystemFile turn = complete ? TakeFolderTurn(replacement->folder, true) : NO_SYSTEM_FILE;
    SignalState signals;
    HoldSignals(&signals);
#if defined(_WIN32)
    complete = complete && ClearName(replacement, &trashed, &unchanged, &inTrash);
#else
    complete = complete && HoldsTheImage(replacement, &unchanged);
#endif
    if (!OUTPUT_HELD_UNTIL_REPORTED) {
        // A close that fails (on a network file system, say) must stop the
        // success message too.
        complete = fclose(*stream) == 0 && complete;
        *stream = nullptr;
        replacement->file = NO_SYSTEM_FILE;
    }
    bool renamed = false;
    if (complete && unchanged) {
        // What stands under the name already is the image, on the disk.
        RemoveName(replacement->folder, replacement->temporaryName);
        replacement->temporaryExists = 0;
    } else if (complete) {
#if defined(_WIN32)
        renamed = RenameOver(replacement->folder, replacement->temporaryName, replacement->name);
        if (renamed) {
            replacement->temporaryExists = 0;
        }
#else
        renamed = ReplaceName(replacement, &trashed);
#endif
    }
#if defined(_WIN32)
    if (inTrash) {
        if (renamed) {
            KeepTrashEntry(&trashed);
        } else {
            UndoTrashEntry(&trashed);
        }
    }
    replacement->notice = renamed ? trashed.notice : nullptr;
#else
    replacement->notice = renamed && trashed.notice[0] != '\0' ? trashed.notice : nullptr;
#endif
    ReleaseSignals(&signals);
    EndFolderTurn(turn);
    // The image itself is on the disk; a folder that can't be synced can at
    // worst lose the new name to a power cut, which leaves the old file, whole.
    if (renamed) {
        SyncFolder(replacement->folder);
    }
    return complete && (unchanged || renamed) ? 1 : 0;
}

void AbandonReplacement(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);
    if (replacement->temporaryExists) {
        SignalState signals;
        HoldSignals(&signals);
        RemoveName(replacement->folder, replacement->temporaryName);
        replacement->temporaryExists = 0;
        ReleaseSignals(&signals);
    }
    if (!replacement->inPlace) {
        replacement->file = NO_SYSTEM_FILE;  // the stream owned it
    }
    LetGo(replacement);
}

void EndReplacement(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);
    if (!replacement->inPlace) {
        replacement->file = NO_SYSTEM_FILE;
    }
    LetGo(replacement);
}

const char* ReplacementNotice(const OutputReplacement* replacement) {
    return replacement->notice;
}

void RemoveActiveTemporaryFile() {
    OutputReplacement* replacement = activeReplacement;
    if (replacement != nullptr && replacement->temporaryExists) {
        RemoveName(replacement->folder, replacement->temporaryName);
    }
}
