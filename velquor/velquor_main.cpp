/*
 * Gives the front end the P31-to-D88 profile that drives the program.
 */
#include "front_end.h"
#include "velquor_profile.h"

const DropTargetProfile& ProgramProfile() {
    return VELQUOR_PROFILE;
}
