// Start-up for Linux and macOS: the first argument is the dropped file, but
// for --help and --version given alone, and --info followed by a file.
#include <cstdio>
#include <cstring>

#include "front_end.h"
#include "language.h"
#include "platform.h"

// Filled in with the command's name, its input extension, its description,
// both extensions and the name again.
static const char HELP_FORMAT[] = N_(
    "Usage: %s FILE%s\n"
    "%s"
    "\n"
    "The image is written beside FILE%s, under the same name with the extension\n"
    "%s in capitals. An existing file of that name is replaced only once the new\n"
    "image is complete and on the disk, and the file it replaces goes to your trash\n"
    "(unless it held the same bytes). After the outcome, lines on standard error may\n"
    "say what the new image can't hold or what looks wrong with FILE, and how many\n"
    "further files were left alone (one file is converted a run).\n"
    "\n"
    "Exit status: 0 when the image was created (or described, with --info) or no\n"
    "file was named, 1 after any failure (the message on standard error says which).\n"
    "\n"
    "  --info FILE  show what FILE holds, and what a conversion would keep and leave\n"
    "               behind; writes nothing\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "See man %s.\n");

// The name and version first, then the copyright and the licence.
static const char VERSION_FORMAT[] = N_(
    "%s %s\n"
    "%s\n"
    "License MIT: you are free to use, change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n");

int main(int argc, char** argv) {
    PrepareProcess();
    ChooseLanguage(SystemLanguage());
    const DropTargetProfile& profile = ProgramProfile();
    bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    bool version = argc == 2 && strcmp(argv[1], "--version") == 0;
    if (help || version) {
        int printed = help ? printf(Localized(HELP_FORMAT), profile.commandName, profile.inputExtension,
                                    Localized(profile.descriptionText), profile.inputExtension,
                                    profile.outputExtension, profile.commandName)
                           : printf(Localized(VERSION_FORMAT), profile.commandName, PROGRAM_VERSION,
                                    PROGRAM_COPYRIGHT);
        return printed >= 0 && fflush(stdout) == 0 ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
    }
    if (argc > 2 && strcmp(argv[1], "--info") == 0) {
        return DescribeDroppedFile(argv[2], profile, stdout, argc - 3);
    }
    return ConvertDroppedFile(argc > 1 ? argv[1] : nullptr, profile, argc > 2 ? argc - 2 : 0);
}
