// Start-up in a browser. The page runs each program in a Web Worker of its
// own: the worker names the program once (StartProgram, with its command
// name), then runs one conversion per dropped file (RunDroppedFile, with the
// file's name). Both programs' profiles are linked into the one module, and
// each worker holds its own instance of it, so the two never share state.
#include <emscripten/emscripten.h>

#include <cstring>

#include "front_end.h"
#include "orvenel_profile.h"
#include "platform.h"
#include "velquor_profile.h"

static const DropTargetProfile* const PROFILES[] = {&VELQUOR_PROFILE, &ORVENEL_PROFILE};

// The program this instance runs; null until StartProgram has named it.
static const DropTargetProfile* program;

// clang-format off

// Tells the page what the program takes and gives, and how it refuses a drop
// that holds no file.
EM_JS(void, AnnounceProgram, (const char* caption, const char* inputExtension, const char* outputExtension,
                              const char* wrongExtensionText), {
    postMessage({type: "ready", caption: UTF8ToString(caption), inputExtension: UTF8ToString(inputExtension),
                 outputExtension: UTF8ToString(outputExtension), wrongExtensionText: UTF8ToString(wrongExtensionText)});
});

// clang-format on

extern "C" {

// Returns 1 when the command name is one of the programs'.
EMSCRIPTEN_KEEPALIVE int StartProgram(const char* commandName) {
    for (const DropTargetProfile* profile : PROFILES) {
        if (strcmp(profile->commandName, commandName) == 0) {
            program = profile;
            AnnounceProgram(program->caption, program->inputExtension, program->outputExtension,
                            program->wrongExtensionText);
            return 1;
        }
    }
    return 0;
}

// Converts the dropped file, as the program's entry does with its first
// argument, and returns the run's exit status.
EMSCRIPTEN_KEEPALIVE int RunDroppedFile(const char* path) {
    if (program == nullptr) {
        return EXIT_STATUS_FAILED;
    }
    PrepareProcess();
    return ConvertDroppedFile(path, *program);
}
}
