/*
 * Supplies ORVENEL_PROFILE as the program's profile, the D88-to-P31 conversion.
 */
#include "front_end.h"
#include "orvenel_profile.h"

const DropTargetProfile& ProgramProfile() {
    return ORVENEL_PROFILE;
}
