// The Recycle Bin on Windows, where a replaced output goes so that it can be
// restored. Linux's home trash is home_trash.h.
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
#endif

#endif
