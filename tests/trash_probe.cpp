// Calls the trash's copy on a file that a test laid out, and prints what it
// returned, then its notice:
//
//   trash_probe copy FOLDER ORIGINAL             TrashCopyOfFile, the file
//                                                open for writing only
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "home_trash.h"

int main(int argc, char** argv) {
    // As the programs do: a file-size limit fails a write instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
    bool copy = argc == 4 && strcmp(argv[1], "copy") == 0;
    int folder = copy ? open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (folder < 0) {
        fprintf(stderr, "usage: trash_probe copy FOLDER ORIGINAL\n");
        return 2;
    }
    static TrashOutcome outcome;
    int file = openat(folder, argv[3], O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        perror(argv[3]);
        return 2;
    }
    int kept = TrashCopyOfFile(file, folder, argv[3], &outcome);
    printf("%d\n%s%s", kept, outcome.notice, outcome.notice[0] != '\0' ? "\n" : "");
    return 0;
}
