#include "front_end.h"
#include "orvenel_profile.h"

int ProgramEntry(const char* droppedPath) {
    return ConvertDroppedFile(droppedPath, ORVENEL_PROFILE);
}
