#include "front_end.h"

#include <cstring>

#include "output_replacement.h"
#include "report_text.h"
#include "platform.h"

char* UpperCaseInPlace(char* text) {
    for (char* cursor = text; *cursor != '\0'; ++cursor) {
        if (*cursor >= 'a' && *cursor <= 'z') {
            *cursor = static_cast<char>(*cursor - 'a' + 'A');
        }
    }
    return text;
}

// Longest extension a profile may name, with its terminator.
constexpr size_t EXTENSION_CAPACITY = 16;

// True when the extension is the profile's, blind to the case of a to z only.
static bool HasInputExtension(const char* extension, const char* inputExtension) {
    size_t length = strlen(extension);
    if (length != strlen(inputExtension) || length >= EXTENSION_CAPACITY) {
        return false;
    }
    char upperCased[EXTENSION_CAPACITY];
    memcpy(upperCased, extension, length + 1);
    return strcmp(UpperCaseInPlace(upperCased), inputExtension) == 0;
}

// The dropped path with its extension replaced; 0 when it does not fit.
static int NameOutput(const char* path, const char* extension, const char* outputExtension,
                      char (&outputPath)[PATH_CAPACITY]) {
    size_t stemLength = static_cast<size_t>(extension - path);
    size_t extensionLength = strlen(outputExtension);
    if (stemLength + extensionLength >= PATH_CAPACITY) {
        return 0;
    }
    memcpy(outputPath, path, stemLength);
    memcpy(outputPath + stemLength, outputExtension, extensionLength + 1);
    return 1;
}

static int Fail(const DropTargetProfile& profile, const char* text) {
    ShowMessage(profile.caption, text, MESSAGE_FAILURE);
    return EXIT_STATUS_FAILED;
}

// What every run does first with the dropped path: nothing when there is
// none, then the extension test (the extension is left in *extension), then
// the input opened. Returns INPUT_OPENED, or the run's exit status once its
// message has been shown.
constexpr int INPUT_OPENED = -1;

static int OpenDroppedInput(const char* path, const DropTargetProfile& profile, const char** extension,
                            InputFacts* input) {
    if (path == nullptr || path[0] == '\0') {
        return EXIT_STATUS_DONE;
    }
    *extension = FindPathExtension(path);
    if (!HasInputExtension(*extension, profile.inputExtension)) {
        return Fail(profile, profile.wrongExtensionText);
    }
    // The input is opened under the name as given, so that game.p31 is found
    // on a file system that tells case apart.
    if (!profile.openInput(path, input)) {
        profile.closeInput();
        return Fail(profile, profile.openFailedText);
    }
    return INPUT_OPENED;
}

int ConvertDroppedFile(const char* path, const DropTargetProfile& profile) {
    const char* extension = nullptr;
    InputFacts input = {};
    int opened = OpenDroppedInput(path, profile, &extension, &input);
    if (opened != INPUT_OPENED) {
        return opened;
    }
    char outputPath[PATH_CAPACITY];
    OutputReplacement replacement;
    FILE* output = nullptr;
    if (NameOutput(path, extension, profile.outputExtension, outputPath)) {
        output = BeginReplacement(&replacement, outputPath, input);
    }
    if (output == nullptr) {
        profile.closeInput();
        return Fail(profile, profile.createFailedText);
    }

    ConversionNotice notice = {};
    ConversionResult result = profile.convert(output, &notice);
    if (result == CONVERSION_DONE && !CommitReplacement(&replacement, &output)) {
        result = CONVERSION_WRITE_FAILED;
    }
    if (result != CONVERSION_DONE) {
        // Whatever stood under the output's name before stays as it was.
        AbandonReplacement(&replacement, &output);
        profile.closeInput();
        int status = Fail(profile, result == CONVERSION_READ_FAILED ? profile.readFailedText
                                                                    : profile.writeFailedText);
        // An output written in place that failed midway: where its old bytes are.
        if (ReplacementNotice(&replacement) != nullptr) {
            ShowNotice(profile.caption, ReplacementNotice(&replacement));
        }
        return status;
    }
    // Shown once the output stands complete under its name, while the files
    // may still be held, as the user expects of a drop target; closed once
    // the message has been dismissed.
    int delivered = ShowMessage(profile.caption, profile.createdText,
                                notice.warning ? MESSAGE_WARNING : MESSAGE_SUCCESS);
    // A line of its own for each line of the notice, each with the caption.
    for (char* line = notice.text; *line != '\0';) {
        char* end = strchr(line, '\n');
        bool last = end == nullptr;
        if (!last) {
            *end = '\0';
        }
        ShowNotice(profile.caption, line);
        line = last ? line + strlen(line) : end + 1;
    }
    if (ReplacementNotice(&replacement) != nullptr) {
        ShowNotice(profile.caption, ReplacementNotice(&replacement));
    }
    EndReplacement(&replacement, &output);
    profile.closeInput();
    return delivered ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
}

int DescribeDroppedFile(const char* path, const DropTargetProfile& profile, FILE* description) {
    const char* extension = nullptr;
    InputFacts input = {};
    int opened = OpenDroppedInput(path, profile, &extension, &input);
    if (opened != INPUT_OPENED) {
        return opened;
    }
    ConversionResult result = profile.describeInput(description);
    profile.closeInput();
    if (result == CONVERSION_READ_FAILED) {
        return Fail(profile, profile.readFailedText);
    }
    // A description that did not get through (a closed or full standard
    // output) is a failure with nothing more to say.
    bool delivered = result == CONVERSION_DONE && fflush(description) == 0 && !ferror(description);
    return delivered ? EXIT_STATUS_DONE : EXIT_STATUS_FAILED;
}

int TellFurtherArguments(int exitStatus, int furtherArguments, const DropTargetProfile& profile,
                         const char* doneText) {
    if (furtherArguments > 0) {
        char line[NOTICE_CAPACITY] = "Left alone: ";
        AppendCount(line, sizeof line, static_cast<uint64_t>(furtherArguments), "more file", "more files");
        AppendText(line, sizeof line, " given after the first; one file is ");
        AppendText(line, sizeof line, doneText);
        AppendText(line, sizeof line, " a run.");
        ShowNotice(profile.caption, line);
    }
    return exitStatus;
}
