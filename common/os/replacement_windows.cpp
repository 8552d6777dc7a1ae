// The output's replacement on Windows, decided by the same rule as on every
// system (ChooseWay): a new file made beside the output and moved under its
// name once whole and on the disk, what stood there recycled first. Who may
// read a file is in its ACL, which this layer does not compare, so the rule
// never writes a file in place here: a file with other hard links is
// replaced by a new file too, and its other names keep the old bytes.
//
// What the name and its folder hold after each step. A failure at any step
// leaves the name as it was and nothing of the run's beside it:
//
//   step                  under the name     beside it
//   create                the old file       the new file, shared with no one
//   write, flush          the old file       the image, on the disk
//   second name           the old file       the image; the old file again
//   recycle               nothing            the image; the old file
//   move                  the image          the old file (a failed move puts it
//                                                back; the Recycle Bin keeps a copy)
//   drop                  the image          nothing
#include <cstring>

#include "output_replacement.h"
#include "system_files.h"

// Links followed from an output's name before giving up, as the system does.
constexpr int LINK_HOPS = 40;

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
    const char* name = nullptr;
    replacement->folder = OpenFolderOf(NO_SYSTEM_FILE, outputPath, &name, &replacement->failure);
    if (replacement->folder == NO_SYSTEM_FILE || !CopyName(name, replacement->name) ||
        !ProbeName(replacement->folder, replacement->name, existing, &replacement->failure)) {
        return false;
    }
    for (int linksLeft = LINK_HOPS; existing->kind == FILE_LINK; --linksLeft) {
        static char text[PATH_CAPACITY];
        if (linksLeft == 0 || !ReadLinkText(replacement->folder, replacement->name, *existing, text, sizeof text,
                                            &replacement->failure)) {
            return false;
        }
        SystemFile next = OpenFolderOf(replacement->folder, text, &name, &replacement->failure);
        if (next == NO_SYSTEM_FILE) {
            return false;
        }
        CloseSystemFile(replacement->folder);
        replacement->folder = next;
        if (!CopyName(name, replacement->name) ||
            !ProbeName(replacement->folder, replacement->name, existing, &replacement->failure)) {
            return false;
        }
    }
    return true;
}

// Asks the rule how the file that stands under the name may be replaced.
// Windows has no owners or shared sticky folders in the rule's sense (its
// ACLs decide who may write, and the opens ask them): every file counts as
// the user's own, no folder as shared. A refusal's reason is left in
// replacement->failure where the system gave one.
static ReplacementWay WayFor(OutputReplacement* replacement, const FileFacts& existing, bool folderTakesNewFile) {
    NameFacts facts = {};
    facts.existing = existing;
    facts.folderTakesNewFile = folderTakesNewFile;
    facts.isTheInput = existing.kind != FILE_ABSENT && IsTheInput(existing, replacement->input);
    if (existing.kind == FILE_REGULAR && !facts.isTheInput) {
        // Opened only to learn whether it may be written: held, it would keep
        // the move from taking its name.
        SystemFile file = OpenExistingForWriting(replacement->folder, replacement->name, existing,
                                                 &replacement->failure);
        facts.existingWritable = file != NO_SYSTEM_FILE;
        if (facts.existingWritable) {
            CloseSystemFile(file);
        }
    }
    facts.existingWithinInputsReaders = false;  // ACLs are not compared: nothing is written in place
    FailureReason refusal = NO_FAILURE_REASON;
    ReplacementWay way = ChooseWay(facts, &refusal);
    if (way == WAY_REFUSED && replacement->failure.kind == FAILURE_UNKNOWN) {
        replacement->failure = refusal;
    }
    return way;
}

FILE* BeginReplacement(OutputReplacement* replacement, const char* outputPath, const InputFacts& input) {
    replacement->folder = NO_SYSTEM_FILE;
    replacement->file = NO_SYSTEM_FILE;
    replacement->temporaryExists = false;
    replacement->keptExists = false;
    replacement->input = input;
    replacement->notice = nullptr;
    replacement->failure = NO_FAILURE_REASON;

    FILE* none = nullptr;
    if (!FollowOutputName(replacement, outputPath, &replacement->replaced)) {
        AbandonReplacement(replacement, &none);
        return nullptr;
    }
    SystemFile created = CreateBeside(replacement->folder, replacement->name, replacement->temporaryName,
                                      sizeof replacement->temporaryName, &replacement->failure);
    replacement->temporaryExists = created != NO_SYSTEM_FILE;
    replacement->file = created;
    // A folder that takes no new file leaves the rule to decide; any other
    // failure to create one ends the run here.
    FailureKind createFailure = replacement->failure.kind;
    bool folderRefused = createFailure == FAILURE_NOT_PERMITTED || createFailure == FAILURE_READ_ONLY_MEDIA;
    FILE* stream = nullptr;
    if ((created != NO_SYSTEM_FILE || folderRefused) &&
        WayFor(replacement, replacement->replaced, created != NO_SYSTEM_FILE) == WAY_RENAME) {
        stream = StreamOnNewFile(created);
    }
    if (stream == nullptr) {
        if (created != NO_SYSTEM_FILE) {
            CloseSystemFile(created);
        }
        replacement->file = NO_SYSTEM_FILE;
        AbandonReplacement(replacement, &none);
    }
    return stream;
}

static bool SameFile(const FileFacts& one, const FileFacts& other) {
    return one.kind == other.kind && one.device == other.device && one.identity == other.identity;
}

int CommitReplacement(OutputReplacement* replacement, FILE** stream) {
    if (fflush(*stream) != 0 || ferror(*stream) != 0) {
        replacement->failure = StreamFailure();
        return 0;
    }
    FileFacts standing;
    if (!SyncFile(replacement->file, &replacement->failure) ||
        !ProbeName(replacement->folder, replacement->name, &standing, &replacement->failure)) {
        return 0;
    }
    if (standing.kind != FILE_ABSENT) {
        if (SameContents(replacement->file, replacement->folder, replacement->name)) {
            // What stands under the name already is the image, on the disk.
            CloseStream(stream);
            replacement->file = NO_SYSTEM_FILE;
            replacement->temporaryExists = RemoveName(replacement->folder, replacement->temporaryName) == 0;
            return 1;
        }
        // A file that came under the name meanwhile is replaced only where
        // the rule would have let the run replace it from the start.
        if (!SameFile(standing, replacement->replaced) && WayFor(replacement, standing, true) != WAY_RENAME) {
            return 0;
        }
        // Kept under a second name until the image has taken its name: a
        // failed move puts it back.
        if (!KeepUnderSecondName(replacement->folder, replacement->name, replacement->keptName,
                                 sizeof replacement->keptName, &replacement->failure)) {
            return 0;
        }
        replacement->keptExists = true;
        if (!Recycle(replacement->folder, replacement->name, &replacement->failure)) {
            return 0;
        }
    }
    if (!MoveUnder(replacement->folder, replacement->temporaryName, replacement->name, &replacement->failure)) {
        return 0;
    }
    replacement->temporaryExists = false;
    if (replacement->keptExists) {
        replacement->keptExists = RemoveName(replacement->folder, replacement->keptName) == 0;
        replacement->notice = "The old file went to the Recycle Bin.";
    }
    return 1;
}

static void LetGo(OutputReplacement* replacement, FILE** stream) {
    CloseStream(stream);  // the new file's handle goes with it
    replacement->file = NO_SYSTEM_FILE;
    if (replacement->folder != NO_SYSTEM_FILE) {
        CloseSystemFile(replacement->folder);
        replacement->folder = NO_SYSTEM_FILE;
    }
}

void AbandonReplacement(OutputReplacement* replacement, FILE** stream) {
    if (replacement->failure.kind == FAILURE_UNKNOWN && *stream != nullptr && ferror(*stream) != 0) {
        replacement->failure = StreamFailure();  // a write of the conversion's failed
    }
    CloseStream(stream);
    if (replacement->temporaryExists) {
        replacement->temporaryExists = RemoveName(replacement->folder, replacement->temporaryName) == 0;
    }
    if (replacement->keptExists) {
        // Back under its name where the Recycle Bin took it from there (the
        // Bin keeps its entry), else the second name goes: the name holds the
        // old file still.
        FailureReason ignored = NO_FAILURE_REASON;
        FileFacts standing;
        bool recycled = ProbeName(replacement->folder, replacement->name, &standing, &ignored) &&
                        standing.kind == FILE_ABSENT;
        if (recycled ? MoveUnder(replacement->folder, replacement->keptName, replacement->name, &ignored)
                     : RemoveName(replacement->folder, replacement->keptName)) {
            replacement->keptExists = false;
        }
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
