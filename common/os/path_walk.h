// The one way a path is followed on this system, for the input, the output
// and the trash: one component at a time from a folder held open, never
// letting the system follow a link by itself, so that every link met is seen,
// counted and judged by the link rules (replacement_rules.h).
#ifndef COMMON_OS_PATH_WALK_H
#define COMMON_OS_PATH_WALK_H

#include <cstddef>

#include "replacement_rules.h"

// Opens the folder that holds the last component of path (from start: AT_FDCWD or a folder held
// open), one component at a time without following links; each link met is judged by the link
// rules and counted against *linksLeft. *name points at the last component inside path. -1 on failure.
int OpenFolderOf(int start, const char* path, const char** name, int* linksLeft);

// Opens the folder that path names itself, the same way (O_PATH). -1 on failure.
int OpenFolderPath(int start, const char* path, int* linksLeft);

// Like OpenFolderOf, then follows the links that stand under the last
// component too, to the folder of the file they lead to (which need not
// exist) and its name there, copied into name. What stands there is left in
// *facts. The system's own links to open files (/proc/self/fd/N) are no
// paths: where one is met, *systemLink is set and folder/name is that link.
// Where nothing is to be written there (an input's name), links are not
// judged by where they lead (MayLeadTo). -1 on failure.
int OpenFinalFolderOf(int start, const char* path, char* name, size_t capacity, FileFacts* facts,
                      bool* systemLink, bool judgeDestinations = true);

// Facts about folder/name without following a link: a name that does not
// exist is FILE_ABSENT and succeeds. 0 when it can't be looked at.
int ProbeName(int folder, const char* name, FileFacts* facts);
int ProbeFolder(int folder, FolderFacts* facts);
void FactsOfStatus(const struct stat& status, FileFacts* facts);

#endif
