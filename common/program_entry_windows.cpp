// Start-up for Windows: a graphical-subsystem program without a window. The
// runtime has already split the command line; the first argument is the
// dropped file.
#include <windows.h>

#include <cstdlib>

#include "front_end.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return ProgramEntry(__argc > 1 ? __argv[1] : nullptr);
}
