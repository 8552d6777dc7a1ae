// The user's home trash on Linux, in the freedesktop.org Trash layout that the
// desktops share: "files" holds the trashed files, "info" one NAME.trashinfo
// record per file, saying where it stood and when. Only the home trash is
// ever used: no trash folder is made at the top of another file system, where
// a card's or stick's own file browser would list it.
#ifndef COMMON_OS_HOME_TRASH_H
#define COMMON_OS_HOME_TRASH_H

#include <cstddef>

#include "platform.h"

// Bytes of a notice: a line about the trash's rights and a line with the path
// of the file in the trash, each path escaped (at most four bytes a byte).
constexpr size_t TRASH_NOTICE_CAPACITY = 2 * (4 * PATH_CAPACITY + 128);

// Lines for the user ('\n' between), empty when there is nothing to tell.
struct TrashOutcome {
    char notice[TRASH_NOTICE_CAPACITY];
    const char* notKept;  // why the file is not in the trash, in a few words, untranslated
};

// The home trash's two folders, held open.
struct HomeTrash {
    int files;
    int info;
    bool shared;  // others may still reach it: it takes only private copies
};

// Opens the home trash (from XDG_DATA_HOME, else HOME), made where it is
// missing, through the user's own links, and made private; first finishes or
// removes what a killed run left half made in it. 0 where no trash can be
// used: the notice then says why.
int OpenHomeTrash(HomeTrash* trash, TrashOutcome* outcome);
void CloseHomeTrash(HomeTrash* trash);

// Whether a file can be renamed from the folder into the trash (one mount).
bool OnTheTrashsMount(const HomeTrash& trash, int folder);

// An entry of the trash while it is being made: a mark in "info" (held
// locked while the run lives) says what a killed run left half done, so that
// the next run that opens the trash completes or removes it.
struct TrashEntry {
    int mark;                      // -1: no entry
    char name[PATH_CAPACITY];      // NAME in "files", NAME.trashinfo in "info"
};

// For a new image made unnamed in the trash's "files" folder, to be exchanged
// with the file it replaces, folder/originalName: reserves an entry (mark,
// then record), then names the image under it. 0 on failure, nothing made.
int BeginExchangedEntry(const HomeTrash& trash, int image, int folder, const char* originalName, TrashEntry* entry,
                        TrashOutcome* outcome);

// After the exchange, the entry holds the old file: it is settled, and the
// notice says where it went.
void SettleExchangedEntry(const HomeTrash& trash, TrashEntry* entry, TrashOutcome* outcome);

// Where no exchange happened: the entry and its record go again.
void DropExchangedEntry(const HomeTrash& trash, TrashEntry* entry);

// Copies the bytes of the open regular file (what folder/originalName holds)
// into the home trash with its record, synced, before the file is replaced or
// written in place. Returns 1 only when the whole copy and its record reached
// the disk; 0 on any failure, with nothing left in the trash and the notice
// saying why.
int TrashCopyOfFile(int file, int folder, const char* originalName, TrashOutcome* outcome);

// Locks the user's replacements by copy (of a file on another disk than the
// trash) against each other, so that each run copies exactly the file it
// displaces: a lock file in the trash's own folder, which no other user can
// reach. Waits a few seconds at most; the lock's file, or -1 (errno EBUSY
// where another run held it all that time).
int LockReplacingByCopy(const HomeTrash& trash);

#endif
