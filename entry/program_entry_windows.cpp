// Start-up for Windows: a graphical-subsystem program without a window. The
// runtime splits the command line the system hands over in UTF-16; the first
// argument is the dropped file, passed on in UTF-8 exactly as it was given.
#include <windows.h>

#include <cstdlib>

#include "front_end.h"
#include "language.h"
#include "platform.h"
#include "utf8_utf16.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    PrepareProcess();
    ChooseLanguage(SystemLanguage());
    // A command line holds at most 32,767 units, so any argument fits.
    static char droppedPath[PATH_CAPACITY];
    if (__argc < 2 || __wargv == nullptr || __wargv[1] == nullptr ||
        !Utf16ToUtf8(__wargv[1], droppedPath, sizeof droppedPath)) {
        return ConvertDroppedFile(nullptr, ProgramProfile());
    }
    // Files dropped together come as further arguments: the box that tells
    // the first one's outcome says how many were left alone.
    return ConvertDroppedFile(droppedPath, ProgramProfile(), __argc - 2);
}
