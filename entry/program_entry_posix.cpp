// Start-up for Linux: a command line as GNU tools take it. Options may stand
// anywhere before "--"; every other argument is a file, converted (or
// described, with --info) in turn, like gzip's.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop_report.h"
#include "front_end.h"
#include "language.h"
#include "platform.h"
#include "report_text.h"

// Exit status of a command line that names an option the program does not
// have: nothing is done.
constexpr int EXIT_STATUS_USAGE = 2;

// Filled in with the command's name and its input extension: one line, shown
// after a refused command line.
static const char USAGE_FORMAT[] = N_("Usage: %s [-o DIR] [--info] FILE%s...   (%s --help tells more)\n");

// Filled in with the command's name, its input extension, its description,
// the output extension and the name again.
static const char HELP_FORMAT[] = N_(
    "Usage: %s [OPTION]... FILE%s...\n"
    "%s"
    "\n"
    "Each image is written beside its FILE, or into DIR, under the same name with\n"
    "the extension %s in capitals. An existing file of that name is replaced only\n"
    "once the new image is complete and on the disk, and the file it replaces goes\n"
    "to your trash (unless it held the same bytes). After each outcome, lines on\n"
    "standard error may say why it failed, what the new image can't hold or what\n"
    "looks wrong with FILE. Files are converted in turn; where several are named,\n"
    "every line begins with the name of the file it is about.\n"
    "\n"
    "  -o, --output-dir=DIR  write the images into the folder DIR\n"
    "      --info            show what each FILE holds, and what a conversion would\n"
    "                        keep and leave behind; writes nothing\n"
    "      --desktop         also show the whole report as one desktop notification\n"
    "                        (the desktop's \"Open with\" starts the program so)\n"
    "      --help            show this text\n"
    "      --version         show the version\n"
    "  --                    end the options: every argument after it is a FILE\n"
    "\n"
    "Exit status: 0 when every image was created (or described, with --info), or\n"
    "no file was named; 1 after any failure (the lines on standard error say which\n"
    "and why); 2 for an option the program does not have, and nothing is done.\n"
    "\n"
    "See man %s.\n");

// The name and version first, then the copyright and the licence.
static const char VERSION_FORMAT[] = N_(
    "%s %s\n"
    "%s\n"
    "License MIT: you are free to use, change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n");

// What the command line asks for.
struct CommandLine {
    bool help;
    bool version;
    bool describe;
    bool desktop;
    const char* outputFolder;
    int firstFile;  // argv[firstFile] onwards are the files
};

enum LongOnlyOption { OPTION_INFO = 1000, OPTION_DESKTOP, OPTION_HELP, OPTION_VERSION };

static const struct option LONG_OPTIONS[] = {
    {"output-dir", required_argument, nullptr, 'o'},
    {"info", no_argument, nullptr, OPTION_INFO},
    {"desktop", no_argument, nullptr, OPTION_DESKTOP},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Refuses the command line: what was wrong (with the option it is about,
// where there is one) and a one-line usage, on standard error.
static int RefuseCommandLine(const DropTargetProfile& profile, const char* problem, const char* option) {
    char line[512] = "";
    AppendText(line, sizeof line, profile.commandName);
    AppendText(line, sizeof line, ": ");
    AppendText(line, sizeof line, Localized(problem));
    if (option != nullptr) {
        AppendText(line, sizeof line, ": ");
        AppendPrintable(line, sizeof line, option);
    }
    fprintf(stderr, "%s\n", line);
    fprintf(stderr, Localized(USAGE_FORMAT), profile.commandName, profile.inputExtension, profile.commandName);
    return EXIT_STATUS_USAGE;
}

// Reads the options, wherever they stand before "--"; the files are moved
// behind them. Returns -1, or the exit status of a refused command line.
static int ReadCommandLine(int argc, char** argv, const DropTargetProfile& profile, CommandLine* command) {
    opterr = 0;  // the program says what was wrong, under its own name
    int option;
    while ((option = getopt_long(argc, argv, ":o:", LONG_OPTIONS, nullptr)) != -1) {
        // An unknown short option is named by optopt (it may stand inside a
        // cluster, -xo); any other by the argument that holds it.
        char shortOption[3] = {'-', static_cast<char>(optopt), '\0'};
        const char* named = option == '?' && optopt > 0 && optopt < 256 ? shortOption : argv[optind - 1];
        switch (option) {
            case 'o':
                command->outputFolder = optarg;
                break;
            case OPTION_INFO:
                command->describe = true;
                break;
            case OPTION_DESKTOP:
                command->desktop = true;
                break;
            case OPTION_HELP:
                command->help = true;
                break;
            case OPTION_VERSION:
                command->version = true;
                break;
            case ':':
                return RefuseCommandLine(profile, N_("this option needs a folder"), named);
            default:
                return RefuseCommandLine(profile,
                                         optopt >= OPTION_INFO ? N_("this option takes no value") : N_("unknown option"),
                                         named);
        }
    }
    command->firstFile = optind;
    return -1;
}

// The output folder must be a folder: said once, before any file is
// touched. Returns 1 when it is one, or when only the conversion's own
// steps can tell.
static int CheckOutputFolder(const char* folder, FailureReason* reason) {
    struct stat status;
    if (stat(folder, &status) != 0) {
        int error = errno;
        *reason = FailureReason{error == ENOENT ? FAILURE_MISSING : FAILURE_NOT_A_FOLDER, nullptr, 0};
        return error != ENOENT && error != ENOTDIR ? 1 : 0;
    }
    *reason = FailureReason{FAILURE_NOT_A_FOLDER, nullptr, 0};
    return S_ISDIR(status.st_mode) ? 1 : 0;
}

// A stream that writes to standard output with a label before every line,
// so that the descriptions of several files can be told apart line by line.
struct LabelledLines {
    const char* label;
    bool atLineStart;
};

static ssize_t WriteLabelledLines(void* cookie, const char* bytes, size_t size) {
    LabelledLines* lines = static_cast<LabelledLines*>(cookie);
    for (size_t index = 0; index < size; ++index) {
        if (lines->atLineStart && fputs(lines->label, stdout) == EOF) {
            return -1;
        }
        lines->atLineStart = bytes[index] == '\n';
        if (putchar(bytes[index]) == EOF) {
            return -1;
        }
    }
    return static_cast<ssize_t>(size);
}

static int FlushLabelledLines(void*) {
    return fflush(stdout) == 0 ? 0 : -1;
}

// --info for one of several files: every line of the description, and every
// message, begins with the file's name.
static int DescribeLabelled(const char* path, const char* label, const DropTargetProfile& profile) {
    static char printableLabel[4 * PATH_CAPACITY];
    printableLabel[0] = '\0';
    AppendPrintable(printableLabel, sizeof printableLabel, label);
    AppendText(printableLabel, sizeof printableLabel, ": ");
    LabelledLines lines = {printableLabel, true};
    cookie_io_functions_t functions = {nullptr, WriteLabelledLines, nullptr, FlushLabelledLines};
    FILE* labelled = fopencookie(&lines, "w", functions);
    if (labelled == nullptr) {
        return EXIT_STATUS_FAILED;
    }
    int status = DescribeDroppedFile(path, profile, labelled, 0, RunSettings{nullptr, label});
    return fclose(labelled) == 0 ? status : EXIT_STATUS_FAILED;
}

int main(int argc, char** argv) {
    PrepareProcess();
    ChooseLanguage(SystemLanguage());
    const DropTargetProfile& profile = ProgramProfile();
    CommandLine command = {};
    int refused = ReadCommandLine(argc, argv, profile, &command);
    if (refused >= 0) {
        return refused;
    }
    if (command.help || command.version) {
        int printed = command.help ? printf(Localized(HELP_FORMAT), profile.commandName, profile.inputExtension,
                                            Localized(profile.descriptionText), profile.outputExtension,
                                            profile.commandName)
                                   : printf(Localized(VERSION_FORMAT), profile.commandName, PROGRAM_VERSION,
                                            PROGRAM_COPYRIGHT);
        return printed >= 0 && fflush(stdout) == 0 ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
    }
    int files = argc - command.firstFile;
    if (files == 0 && (command.describe || command.outputFolder != nullptr)) {
        return RefuseCommandLine(profile, N_("no file named"), nullptr);
    }
    if (command.desktop) {
        BeginDesktopReport(profile.caption, profile.commandName);
    }
    int status = EXIT_STATUS_DONE;
    FailureReason folderReason = NO_FAILURE_REASON;
    if (!command.describe && command.outputFolder != nullptr && !CheckOutputFolder(command.outputFolder, &folderReason)) {
        char reasonLine[NOTICE_CAPACITY] = "";
        AppendFailureReason(reasonLine, sizeof reasonLine, folderReason);
        const char* lines[] = {reasonLine};
        ShowOutcome(profile.caption, Localized(profile.createFailedText), MESSAGE_FAILURE, lines, 1, nullptr);
        status = EXIT_STATUS_FAILED;
        files = 0;
    }
    for (int file = 0; file < files; ++file) {
        const char* path = argv[command.firstFile + file];
        // With one file, the lines are those of a drop; with several, each
        // names its file.
        const char* label = files > 1 ? path : nullptr;
        int fileStatus = !command.describe ? ConvertDroppedFile(path, profile, 0, RunSettings{command.outputFolder, label})
                         : label != nullptr ? DescribeLabelled(path, label, profile)
                                            : DescribeDroppedFile(path, profile, stdout);
        if (fileStatus != EXIT_STATUS_DONE) {
            status = fileStatus;
        }
    }
    SendDesktopReport();
    return status;
}
