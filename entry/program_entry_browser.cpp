// Start-up in a browser. The page runs each program in a Web Worker of its
// own: the worker names the program once (StartProgram, with its command
// name), then runs one conversion per dropped file (RunDroppedFile, with the
// file's name), or describes one as --info does (DescribeDroppedInput). Both
// programs' profiles are linked into the one module, and each worker holds
// its own instance of it, so the two never share state.
#include <emscripten/emscripten.h>
#include <sys/types.h>

#include <cstdio>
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

// The description is gathered as bytes and handed to the page as text once
// it is complete, so that no character is cut between two writes.
EM_JS(void, BeginDescription, (), {
    Module["description"] = [];
});

EM_JS(void, AppendDescription, (const char* bytes, size_t size), {
    Module["description"].push(HEAPU8.slice(bytes, bytes + size));
});

EM_JS(void, DeliverDescription, (int status), {
    var parts = Module["description"];
    Module["description"] = null;
    var bytes = new Uint8Array(parts.reduce(function (length, part) { return length + part.length; }, 0));
    var offset = 0;
    parts.forEach(function (part) { bytes.set(part, offset); offset += part.length; });
    postMessage({type: "description", text: new TextDecoder().decode(bytes), status: status});
});

// clang-format on

static ssize_t WriteDescription(void*, const char* bytes, size_t size) {
    AppendDescription(bytes, size);
    return static_cast<ssize_t>(size);
}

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

// Describes the dropped file as the program's --info does, and returns the
// run's exit status. The text goes to the page whole; a refusal is shown as
// a message, as for a conversion.
EMSCRIPTEN_KEEPALIVE int DescribeDroppedInput(const char* path) {
    if (program == nullptr) {
        return EXIT_STATUS_FAILED;
    }
    PrepareProcess();
    BeginDescription();
    static char descriptionBuffer[4096];
    cookie_io_functions_t functions = {nullptr, WriteDescription, nullptr, nullptr};
    FILE* description = fopencookie(nullptr, "w", functions);
    int status = EXIT_STATUS_FAILED;
    if (description != nullptr) {
        setvbuf(description, descriptionBuffer, _IOFBF, sizeof descriptionBuffer);
        status = DescribeDroppedFile(path, *program, description);
        fclose(description);
    }
    DeliverDescription(status);
    return status;
}
}
