// Start-up for Linux and macOS: the first argument is the dropped file.
#include "front_end.h"
#include "platform.h"

int main(int argc, char** argv) {
    PrepareProcess();
    return ProgramEntry(argc > 1 ? argv[1] : nullptr);
}
