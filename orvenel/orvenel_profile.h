/*
 * Declares the D88-to-P31 profile, defined with its callbacks in orvenel_profile.cpp.
 */
#ifndef ORVENEL_ORVENEL_PROFILE_H
#define ORVENEL_ORVENEL_PROFILE_H

#include "front_end.h"

extern const DropTargetProfile ORVENEL_PROFILE;

#endif
