// A run's report as one desktop notification, for a program that the
// desktop's "Open with" started, where no terminal shows its streams: the
// lines the run shows are gathered as it shows them, and sent at its end to
// the session's notification service, as one notification.
#ifndef COMMON_OS_DESKTOP_REPORT_H
#define COMMON_OS_DESKTOP_REPORT_H

#include <cstddef>

#include "platform.h"

// From now on, gathers what the run shows: the caption becomes the
// notification's summary; the command's name tells the service which
// program (and desktop entry) it comes from.
void BeginDesktopReport(const char* caption, const char* commandName);

// One line of the report (length bytes, not zero-terminated), after the
// file's name where one is given. A failure or a warning makes the
// notification urgent. Does nothing unless a report was begun.
void AddToDesktopReport(const char* fileLabel, const char* line, size_t length, MessageKind kind);

// Sends what was gathered as one notification; nothing when nothing was.
// Returns 1 when the service took it (or there was nothing to send).
int SendDesktopReport();

#endif
