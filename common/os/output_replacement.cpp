#include "output_replacement.h"

#include <cstring>

#include "trash.h"

// Links followed from an output's name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

// Longest wait for a file that another run is reading or writing.
constexpr unsigned LOCK_WAIT_SECONDS = 3;

// The replacement that a signal ending the run must clean up after.
static OutputReplacement* volatile activeReplacement;

// A link in a sticky folder that everyone may write is followed only when it
// belongs to the user or to the folder's owner: anyone else could have
// planted it to send the output somewhere the user never meant.
static bool MayFollowLink(const FolderFacts& folder, const FileFacts& link) {
    return !folder.stickyWorldWritable || link.owner == RunningUser() || link.owner == folder.owner;
}

// In a sticky folder that others may write, an existing file or FIFO is
// written or replaced only when it belongs to the user or to the folder's
// owner: another user's file there may be bait.
static bool MayWriteExisting(const FolderFacts& folder, const FileFacts& existing) {
    bool shared = folder.stickyWorldWritable || folder.stickyGroupWritable;
    bool guarded = existing.kind == FILE_REGULAR || existing.kind == FILE_FIFO;
    return !shared || !guarded || existing.owner == RunningUser() || existing.owner == folder.owner;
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
    const char* name = nullptr;
    replacement->folder = OpenFolderOf(NO_SYSTEM_FILE, outputPath, &name);
    if (replacement->folder == NO_SYSTEM_FILE || !CopyName(name, replacement->name)) {
        return false;
    }
    for (int hop = 0;; ++hop) {
        if (!ProbeName(replacement->folder, replacement->name, existing)) {
            return false;
        }
        if (existing->kind != FILE_LINK) {
            return true;
        }
        FolderFacts folder;
        char text[PATH_CAPACITY];
        if (hop == LINK_HOPS || !ProbeFolder(replacement->folder, &folder) || !MayFollowLink(folder, *existing) ||
            !ReadLinkText(replacement->folder, replacement->name, *existing, text, sizeof text)) {
            return false;
        }
        // A relative link is read from the folder that holds it.
        SystemFile next = OpenFolderOf(replacement->folder, text, &name);
        if (next == NO_SYSTEM_FILE) {
            return false;
        }
        CloseSystemFile(replacement->folder);
        replacement->folder = next;
        if (!CopyName(name, replacement->name)) {
            return false;
        }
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
    replacement->replacesFile = false;
    replacement->regular = true;
    activeReplacement = replacement;

    FileFacts existing;
    if (!FollowOutputName(replacement, outputPath, &existing)) {
        return GiveUp(replacement);
    }
    SystemFile existingFile = NO_SYSTEM_FILE;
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
        replacement->regular = existing.kind == FILE_REGULAR;
        // Renaming over a device or over one of several hard links would cut
        // the user's file off from its other names.
        replacement->inPlace = !replacement->regular || existing.links > 1;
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
                CloseSystemFile(existingFile);  // held, it would keep the rename from replacing it
                TakeOwnerAndMode(created, existing);
                replacement->replacesFile = true;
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
        if (existingFile == NO_SYSTEM_FILE || !refused) {
            if (existingFile != NO_SYSTEM_FILE) {
                CloseSystemFile(existingFile);
            }
            return GiveUp(replacement);
        }
        replacement->inPlace = true;  // the folder takes no new file, but the output may be written
    }

    replacement->file = existingFile;
    // Runs that write one file in place take turns, and a run reading it
    // waits for the whole of it.
    if (replacement->regular && !LockWithTimeLimit(existingFile, true, LOCK_WAIT_SECONDS)) {
        return GiveUp(replacement);
    }
    FILE* held = StreamForHeldImage();
    return held != nullptr ? held : GiveUp(replacement);
}

// Writes the held image over the file from its start and cuts the file to its
// length. The image is complete by now and its room reserved, so only the
// disk itself can fail midway; signals wait until it is done.
static bool WriteHeldImageInPlace(OutputReplacement* replacement, FILE* held) {
    long length = ftell(held);
    if (length < 0 || fseek(held, 0, SEEK_SET) != 0) {
        return false;
    }
    if (replacement->regular && !ReserveLength(replacement->file, static_cast<uint64_t>(length))) {
        return false;
    }
    static unsigned char chunk[65536];
    bool written = true;
    SignalState signals;
    HoldSignals(&signals);
    written = RewindFile(replacement->file);
    uint64_t offset = 0;
    while (written && offset < static_cast<uint64_t>(length)) {
        size_t wanted = sizeof chunk;
        if (static_cast<uint64_t>(length) - offset < wanted) {
            wanted = static_cast<size_t>(static_cast<uint64_t>(length) - offset);
        }
        written = fread(chunk, 1, wanted, held) == wanted && WriteAll(replacement->file, chunk, wanted);
        offset += wanted;
    }
    if (written && replacement->regular) {
        written = CutToLength(replacement->file, static_cast<uint64_t>(length)) && SyncFile(replacement->file);
    }
    ReleaseSignals(&signals);
    return written;
}

int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (replacement->inPlace) {
        complete = complete && WriteHeldImageInPlace(replacement, *stream);
        CloseStream(stream);
        return complete ? 1 : 0;
    }
    complete = complete && SyncFile(replacement->file);
    bool unchanged =
        complete && replacement->replacesFile && SameContents(replacement->file, replacement->folder, replacement->name);
    if (!OUTPUT_HELD_UNTIL_REPORTED) {
        // A close that fails (on a network file system, say) must stop the
        // success message too.
        complete = fclose(*stream) == 0 && complete;
        *stream = nullptr;
        replacement->file = NO_SYSTEM_FILE;
    }
    if (!complete) {
        return 0;
    }
    SignalState signals;
    if (unchanged) {
        // What stands under the name already is the image, on the disk.
        HoldSignals(&signals);
        RemoveName(replacement->folder, replacement->temporaryName);
        replacement->temporaryExists = 0;
        ReleaseSignals(&signals);
        return 1;
    }
    // One entry of the trash, at most, per run; large on some systems.
    static TrashEntry trashed;
    bool inTrash = replacement->replacesFile && TrashReplacedFile(replacement->folder, replacement->name, &trashed);
    HoldSignals(&signals);
    bool renamed = RenameOver(replacement->folder, replacement->temporaryName, replacement->name);
    if (renamed) {
        replacement->temporaryExists = 0;
    }
    ReleaseSignals(&signals);
    if (inTrash) {
        if (renamed) {
            KeepTrashEntry(&trashed);
        } else {
            UndoTrashEntry(&trashed);
        }
    }
    // The image itself is on the disk; a folder that can't be synced can at
    // worst lose the new name to a power cut, which leaves the old file, whole.
    if (renamed) {
        SyncFolder(replacement->folder);
    }
    return renamed ? 1 : 0;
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

void RemoveActiveTemporaryFile() {
    OutputReplacement* replacement = activeReplacement;
    if (replacement != nullptr && replacement->temporaryExists) {
        RemoveName(replacement->folder, replacement->temporaryName);
    }
}
