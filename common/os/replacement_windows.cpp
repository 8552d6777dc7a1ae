// The output's replacement on Windows: a new file beside the output, moved
// over it once complete (what stood there recycled first); a file with other
// hard links or a device written in place, once the image is complete. The
// share modes keep other programs out of the files meanwhile.
#include <cstring>

#include "output_replacement.h"
#include "system_files.h"
#include "trash.h"

// Links followed from an output's name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

// Looks at a name that another program keeps putting files under before the
// file there is replaced without a copy.
constexpr int STANDING_FILE_LOOKS = 3;

static bool CopyName(const char* name, char (&into)[PATH_CAPACITY]) {
    size_t length = strlen(name);
    if (length == 0 || length >= PATH_CAPACITY) {
        return false;
    }
    memcpy(into, name, length + 1);
    return true;
}

// Follows the links that start at the output's name to the folder and name
// of the file they lead to (which need not exist yet). Leaves what stands
// there in existing.
static bool FollowOutputName(OutputReplacement* replacement, const char* outputPath, FileFacts* existing) {
    int linksLeft = LINK_HOPS;
    const char* name = nullptr;
    replacement->folder = OpenFolderOf(NO_SYSTEM_FILE, outputPath, &name, &linksLeft);
    if (replacement->folder == NO_SYSTEM_FILE || !CopyName(name, replacement->name) ||
        !ProbeName(replacement->folder, replacement->name, existing)) {
        return false;
    }
    while (existing->kind == FILE_LINK) {
        char text[PATH_CAPACITY];
        if (--linksLeft < 0 || !ReadLinkText(replacement->folder, replacement->name, *existing, text, sizeof text)) {
            return false;
        }
        SystemFile next = OpenFolderOf(replacement->folder, text, &name, &linksLeft);
        if (next == NO_SYSTEM_FILE) {
            return false;
        }
        CloseSystemFile(replacement->folder);
        replacement->folder = next;
        if (!CopyName(name, replacement->name) || !ProbeName(replacement->folder, replacement->name, existing)) {
            return false;
        }
    }
    return true;
}

static FILE* GiveUp(OutputReplacement* replacement, SystemFile existingFile) {
    if (existingFile != NO_SYSTEM_FILE) {
        CloseSystemFile(existingFile);
    }
    FILE* none = nullptr;
    AbandonReplacement(replacement, &none);
    return nullptr;
}

FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath, const InputFacts& input) {
    replacement->folder = NO_SYSTEM_FILE;
    replacement->failure = NO_FAILURE_REASON;
    replacement->file = NO_SYSTEM_FILE;
    replacement->temporaryExists = false;
    replacement->inPlace = false;
    replacement->notice = nullptr;

    FileFacts existing;
    if (!FollowOutputName(replacement, outputPath, &existing)) {
        return GiveUp(replacement, NO_SYSTEM_FILE);
    }
    replacement->replaced = existing;
    SystemFile existingFile = NO_SYSTEM_FILE;
    if (existing.kind != FILE_ABSENT) {
        if (existing.kind == FILE_DIRECTORY || IsTheInput(existing, input)) {
            return GiveUp(replacement, NO_SYSTEM_FILE);
        }
        // Opened to learn whether the output may be written at all; kept when
        // it is written in place.
        existingFile = OpenExistingForWriting(replacement->folder, replacement->name, existing);
        if (existingFile == NO_SYSTEM_FILE) {
            return GiveUp(replacement, NO_SYSTEM_FILE);
        }
        // A move over one of several hard links would cut the user's file off
        // from its other names.
        replacement->inPlace = existing.kind != FILE_REGULAR || existing.links > 1;
    }
    if (replacement->inPlace) {
        replacement->file = existingFile;
        FILE* held = StreamForHeldImage();
        return held != nullptr ? held : GiveUp(replacement, NO_SYSTEM_FILE);
    }
    bool refused = false;
    SystemFile created = CreateBeside(replacement->folder, replacement->name, replacement->temporaryName,
                                      sizeof replacement->temporaryName, &refused);
    replacement->temporaryExists = created != NO_SYSTEM_FILE;
    if (existingFile != NO_SYSTEM_FILE) {
        CloseSystemFile(existingFile);  // held, it would keep the move from replacing it
    }
    if (created == NO_SYSTEM_FILE) {
        return GiveUp(replacement, NO_SYSTEM_FILE);
    }
    replacement->file = created;
    FILE* stream = StreamOnNewFile(created);
    if (stream == nullptr) {
        CloseSystemFile(created);
        replacement->file = NO_SYSTEM_FILE;
        return GiveUp(replacement, NO_SYSTEM_FILE);
    }
    return stream;
}

// Copies bytes from to to of the held image into the file: at the same place
// in a regular file, in turn into a device. *touched is set once a byte has
// reached the file.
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

// Writes the complete image, held aside until now, over the file. A device
// takes it in turn. A regular file first takes the part of the image past its
// present end, which is cut off again where the disk has no room for it; then
// its start is overwritten, which needs no new room, and it is cut to the
// image's length.
static bool WriteHeldImageInPlace(OutputReplacement* replacement, FILE* held) {
    long end = ftell(held);
    if (end < 0) {
        return false;
    }
    uint64_t length = static_cast<uint64_t>(end);
    if (replacement->replaced.kind != FILE_REGULAR) {
        return RewindFile(replacement->file) && CopyHeldImage(held, replacement->file, 0, length, false) &&
               SyncFile(replacement->file);
    }
    uint64_t oldLength = 0;
    if (!LengthOf(replacement->file, &oldLength) || !ReserveLength(replacement->file, length)) {
        return false;
    }
    bool written = true;
    if (length > oldLength) {
        bool touched = false;
        written = CopyHeldImage(held, replacement->file, oldLength, length, true, &touched) &&
                  SyncFile(replacement->file);
        if (!written) {
            CutToLength(replacement->file, oldLength);  // the old bytes alone again
            return false;
        }
    }
    bool startWritten = CopyHeldImage(held, replacement->file, 0, length < oldLength ? length : oldLength, true);
    if (!startWritten && length > oldLength) {
        CutToLength(replacement->file, oldLength);
    }
    return startWritten && (length >= oldLength || CutToLength(replacement->file, length)) &&
           SyncFile(replacement->file);
}

// Looks at what stands under the name now and, unless it holds the image
// already (*unchanged), puts it in the Recycle Bin: the file that the run
// began with, or one that another program put there meanwhile.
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
    return true;
}

int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    bool complete = fflush(*stream) == 0 && ferror(*stream) == 0;
    if (replacement->inPlace) {
        complete = complete && WriteHeldImageInPlace(replacement, *stream);
        CloseStream(stream);
        // A file with other names keeps no copy of its old bytes: say so.
        if (complete && replacement->replaced.kind == FILE_REGULAR) {
            replacement->notice = "The old file could not be kept: it has other names, and was written in place.";
        }
        return complete ? 1 : 0;
    }
    complete = complete && SyncFile(replacement->file);
    static TrashEntry trashed;
    trashed.notice = nullptr;
    bool unchanged = false;
    bool inTrash = false;
    complete = complete && ClearName(replacement, &trashed, &unchanged, &inTrash);
    bool renamed = false;
    if (complete && unchanged) {
        // What stands under the name already is the image, on the disk.
        CloseStream(stream);
        replacement->file = NO_SYSTEM_FILE;
        RemoveName(replacement->folder, replacement->temporaryName);
        replacement->temporaryExists = false;
    } else if (complete) {
        renamed = RenameOver(replacement->folder, replacement->temporaryName, replacement->name);
        replacement->temporaryExists = !renamed;
    }
    if (inTrash) {
        if (renamed) {
            KeepTrashEntry(&trashed);
        } else {
            UndoTrashEntry(&trashed);
        }
    }
    replacement->notice = renamed ? trashed.notice : nullptr;
    return complete && (unchanged || renamed) ? 1 : 0;
}

static void LetGo(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);
    if (replacement->inPlace && replacement->file != NO_SYSTEM_FILE) {
        CloseSystemFile(replacement->file);
    }
    replacement->file = NO_SYSTEM_FILE;
    if (replacement->folder != NO_SYSTEM_FILE) {
        CloseSystemFile(replacement->folder);
        replacement->folder = NO_SYSTEM_FILE;
    }
}

void AbandonReplacement(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);  // the new file's handle goes with it
    if (replacement->temporaryExists) {
        RemoveName(replacement->folder, replacement->temporaryName);
        replacement->temporaryExists = false;
    }
    LetGo(replacement, stream);
}

// The output is held open until the outcome has been reported, so that no
// other program opens it meanwhile.
void EndReplacement(OutputReplacement* replacement, FILE** stream) {
    LetGo(replacement, stream);
}

const char* ReplacementNotice(const OutputReplacement* replacement) {
    return replacement->notice;
}

FailureReason ReplacementFailure(const OutputReplacement* replacement) {
    return replacement->failure;
}
