// Until the trash's own entry points land: the two calls the replacement
// makes, put on the trash's present functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "path_walk.h"
#include "report_text.h"
#include "trash.h"

// The notice is cleared first, so an entry without one leaves empty text; otherwise the entry's
// notice is copied with controls escaped and cut to the outcome's buffer.
static void TakeNotice(const TrashEntry& entry, TrashOutcome* outcome) {
    outcome->notice[0] = '\0';
    if (entry.notice != nullptr) {
        AppendPrintable(outcome->notice, sizeof outcome->notice, entry.notice);
    }
}

int TrashDisplacedFile(int folder, const char* name, const char*, TrashOutcome* outcome) {
    // Reset on every call so that no field of an earlier entry carries over.
    static TrashEntry entry;
    entry = TrashEntry{};
    FileFacts facts;
    if (!ProbeName(folder, name, &facts)) {
        return 0;
    }
    int kept = TrashReplacedFile(folder, name, facts, &entry);
    TakeNotice(entry, outcome);
    if (kept) {
        KeepTrashEntry(&entry);
        // The name is unlinked only after the trash reports the file kept and its entry is stored.
        unlinkat(folder, name, 0);
    }
    return kept;
}

int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome) {
    static TrashEntry entry;
    entry = TrashEntry{};
    FileFacts facts;
    struct stat status;
    // Returns 0 unless the name still leads to the open file, that is, unless the probed identity
    // equals the descriptor's inode number.
    if (!ProbeName(folder, originalName, &facts) || fstat(file, &status) != 0 ||
        facts.identity != static_cast<uint64_t>(status.st_ino)) {
        return 0;
    }
    int kept = TrashCopyOf(folder, originalName, facts, &entry);
    TakeNotice(entry, outcome);
    if (kept) {
        KeepTrashEntry(&entry);
    }
    return kept;
}
