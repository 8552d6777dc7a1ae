// The user's trash, where a replaced output goes so that it can be restored:
// the Recycle Bin on Windows, the freedesktop.org Trash layout that Linux
// desktops share, the user's Trash on macOS.
//
// Life cycle of one entry, around the rename that replaces the file:
//
//   TrashReplacedFile   puts the file in the trash. On Linux and macOS it
//                       gets a second name there, and keeps its own until
//                       the rename takes that away; on Windows it is recycled
//                       and a second name beside it keeps it until the rename
//                       has happened.
//   KeepTrashEntry      after the rename: the entry stays.
//   UndoTrashEntry      after a failed rename: the file stands under its own
//                       name again and, where the system allows, the entry is
//                       gone.
//
// A file written in place instead leaves a copy of its old bytes in the trash
// (TrashCopyOf) before it is overwritten: a second name would see the new
// image.
#ifndef COMMON_OS_TRASH_H
#define COMMON_OS_TRASH_H

#include "platform.h"
#include "system_files.h"

#if !defined(_WIN32)
#include <cstdint>

#include "replacement_rules.h"

// What the replacement calls (helper B implements these in trash_posix.cpp;
// until then trash_shim_posix.cpp puts them on the functions below).
constexpr size_t TRASH_NOTICE_CAPACITY = 2 * PATH_CAPACITY + 512;

// Lines for the user ('\n' between), empty when there is nothing to tell.
struct TrashOutcome {
    char notice[TRASH_NOTICE_CAPACITY];
};

// Puts the file now named folder/name -- what this run displaced from
// folder/originalName -- into the user's trash. 1 when it is in the trash; 0
// when no trash took it: the file is left as it is and the notice says why.
int TrashDisplacedFile(int folder, const char* name, const char* originalName, TrashOutcome* outcome);

// Copies the bytes of the open regular file (what folder/originalName holds)
// into the trash with its record, synced, before it is written in place. 1
// only when the whole copy and its record reached the disk; 0 on any failure.
int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome);

typedef intptr_t SystemFile;
constexpr SystemFile NO_SYSTEM_FILE = -1;
#endif

struct TrashEntry {
    SystemFile filesFolder;          // where the file's second name is
    SystemFile infoFolder;           // where the record of where it came from is
    SystemFile folder;               // the file's own folder
    char name[PATH_CAPACITY];        // its name in filesFolder (and NAME.trashinfo)
    char ownName[PATH_CAPACITY];     // its name in folder
    // The line that tells the user where the file went, or why it could not
    // be kept; null when there is nothing to tell. Set to null by the caller.
    const char* notice;
    // Why the file is not in the trash, where that matters to the caller: it
    // was no longer the file described (changed); a copy found no room, or
    // passed the file-size limit, which a write of the file may meet too
    // (noRoom). Set to false by the caller.
    bool changed;
    bool noRoom;
};

// Returns 1 once folder/name, still the file that replaced describes, is in
// the trash; 0 where no trash takes it, with nothing changed.
int TrashReplacedFile(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry);

// Returns 1 once a copy of folder/name, still the file that replaced
// describes, is in the trash, synced, with its record; 0 where no trash takes
// it, with nothing changed.
int TrashCopyOf(SystemFile folder, const char* name, const FileFacts& replaced, TrashEntry* entry);

void KeepTrashEntry(TrashEntry* entry);

void UndoTrashEntry(TrashEntry* entry);

#endif
