#include "front_end.h"
#include "velquor_profile.h"

int ProgramEntry(const char* droppedPath) {
    return ConvertDroppedFile(droppedPath, VELQUOR_PROFILE);
}
