// The user's trash, where a replaced output goes so that it can be restored:
// the Recycle Bin on Windows, the freedesktop.org Trash layout that Linux
// desktops share.
#ifndef COMMON_OS_TRASH_H
#define COMMON_OS_TRASH_H

#include "platform.h"

#if defined(_WIN32)
#include "system_files.h"

// Life cycle of one Recycle Bin entry, around the move that replaces the file:
//
//   TrashReplacedFile   recycles the file; a second name beside it keeps it
//                       until the move has happened.
//   KeepTrashEntry      after the move: the entry stays.
//   UndoTrashEntry      after a failed move: the file stands under its own
//                       name again.
struct TrashEntry {
    SystemFile filesFolder;
    SystemFile infoFolder;
    SystemFile folder;               // the file's own folder
    char name[PATH_CAPACITY];        // the second name beside it
    char ownName[PATH_CAPACITY];     // its name in folder
    const char* notice;
    bool changed;
    bool noRoom;
};

int TrashReplacedFile(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry);
void KeepTrashEntry(TrashEntry* entry);
void UndoTrashEntry(TrashEntry* entry);
#else
// Bytes of a notice: a line about the trash's rights and a line with the
// path of the file in the trash.
constexpr size_t TRASH_NOTICE_CAPACITY = 2 * PATH_CAPACITY + 512;

// Lines for the user ('\n' between), empty when there is nothing to tell.
struct TrashOutcome {
    char notice[TRASH_NOTICE_CAPACITY];
};

// Puts the file now named folder/name -- what this run displaced from
// folder/originalName -- into the user's trash: renamed into it on the same
// mount (the home trash, else the trash at the top of the file's own mount),
// else copied into the home trash, synced, with its times, then removed. The
// record names folder/originalName. Returns 1 when it is in the trash; 0 when
// no trash took it: the file is left as it is and the notice says why.
int TrashDisplacedFile(int folder, const char* name, const char* originalName, TrashOutcome* outcome);

// Copies the bytes of the open regular file (what folder/originalName holds)
// into the home trash with its record, synced, before it is written in place.
// Returns 1 only when the whole copy and its record reached the disk; 0 on any
// failure, with nothing left in the trash and the notice saying why.
int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome);
#endif

#endif
