/*
 * Declares the profile that gives the front end its P31 texts and callbacks.
 */
#ifndef VELQUOR_VELQUOR_PROFILE_H
#define VELQUOR_VELQUOR_PROFILE_H

#include "front_end.h"

extern const DropTargetProfile VELQUOR_PROFILE;

#endif
