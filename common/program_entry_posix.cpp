// Start-up for Linux and macOS: the first argument is the dropped file, but
// for --help and --version given alone.
#include <cstdio>
#include <cstring>

#include "front_end.h"
#include "platform.h"

int main(int argc, char** argv) {
    PrepareProcess();
    const DropTargetProfile& profile = ProgramProfile();
    bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    bool version = argc == 2 && strcmp(argv[1], "--version") == 0;
    if (help || version) {
        int printed = help ? printf("Usage: %s %s", profile.commandName, profile.usageText)
                           : printf("%s %s\n", profile.commandName, PROGRAM_VERSION);
        return printed >= 0 && fflush(stdout) == 0 ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
    }
    return ConvertDroppedFile(argc > 1 ? argv[1] : nullptr, profile);
}
