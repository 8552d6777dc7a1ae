// The desktop's report on Linux: one call of the freedesktop.org
// notification service (org.freedesktop.Notifications.Notify) on the
// session bus, through libdbus.
#include "desktop_report.h"

#include <dbus/dbus.h>

#include <cstring>

#include "report_text.h"

// What a report gathers: a few lines per file, for as many files as one
// command names. A line that would not fit whole is left off, with every
// line after it.
constexpr size_t REPORT_CAPACITY = 16384;

static struct {
    bool begun;
    bool urgent;
    bool full;
    const char* caption;
    const char* commandName;
    char body[REPORT_CAPACITY];
} report;

void BeginDesktopReport(const char* caption, const char* commandName) {
    report.begun = true;
    report.caption = caption;
    report.commandName = commandName;
}

void AddToDesktopReport(const char* fileLabel, const char* line, size_t length, MessageKind kind) {
    if (!report.begun || report.full) {
        return;
    }
    report.urgent = report.urgent || kind != MESSAGE_SUCCESS;
    // Escaped as on a terminal: a file name may hold bytes that are no
    // UTF-8, which the bus refuses, and line breaks of its own.
    static char printable[REPORT_CAPACITY];
    printable[0] = '\0';
    bool whole = AppendLabelledLine(printable, sizeof printable, fileLabel, nullptr, line, length);
    size_t used = strlen(report.body);
    size_t needed = (used > 0 ? 1 : 0) + strlen(printable);
    if (!whole || used + needed >= sizeof report.body) {
        report.full = true;
        return;
    }
    if (used > 0) {
        AppendText(report.body, sizeof report.body, "\n");
    }
    AppendText(report.body, sizeof report.body, printable);
}

// Longest a call on the bus may take: a service that does not answer must
// not hold the run.
constexpr int CALL_TIMEOUT_MS = 5000;

static DBusMessage* NewNotificationsCall(const char* method) {
    return dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", method);
}

// Whether the service shows markup in a body, so that '<' and '&' must be
// written as entities there.
static bool ShowsBodyMarkup(DBusConnection* bus) {
    DBusMessage* call = NewNotificationsCall("GetCapabilities");
    if (call == nullptr) {
        return false;
    }
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, CALL_TIMEOUT_MS, nullptr);
    dbus_message_unref(call);
    if (reply == nullptr) {
        return false;
    }
    bool markup = false;
    DBusMessageIter answer, capabilities;
    if (dbus_message_iter_init(reply, &answer) && dbus_message_iter_get_arg_type(&answer) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&answer, &capabilities);
        while (dbus_message_iter_get_arg_type(&capabilities) == DBUS_TYPE_STRING) {
            const char* capability = nullptr;
            dbus_message_iter_get_basic(&capabilities, &capability);
            markup = markup || strcmp(capability, "body-markup") == 0;
            dbus_message_iter_next(&capabilities);
        }
    }
    dbus_message_unref(reply);
    return markup;
}

// The body with '&', '<' and '>' written as entities.
static void EscapeMarkup(const char* text, char* escaped, size_t capacity) {
    escaped[0] = '\0';
    for (const char* cursor = text; *cursor != '\0'; ++cursor) {
        char single[2] = {*cursor, '\0'};
        AppendText(escaped, capacity,
                   *cursor == '&' ? "&amp;" : *cursor == '<' ? "&lt;" : *cursor == '>' ? "&gt;" : single);
    }
}

static bool AppendHint(DBusMessageIter* hints, const char* name, int type, const char* signature, const void* value) {
    DBusMessageIter entry, variant;
    return dbus_message_iter_open_container(hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
           dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name) &&
           dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant) &&
           dbus_message_iter_append_basic(&variant, type, value) &&
           dbus_message_iter_close_container(&entry, &variant) && dbus_message_iter_close_container(hints, &entry);
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
// expire_timeout), with the urgency and the desktop entry as hints.
static bool Notify(DBusConnection* bus, const char* body) {
    DBusMessage* call = NewNotificationsCall("Notify");
    if (call == nullptr) {
        return false;
    }
    const char* icon = "";
    dbus_uint32_t replacesNothing = 0;
    dbus_int32_t serviceTimeout = -1;
    unsigned char urgency = report.urgent ? 2 : 1;  // critical, normal
    DBusMessageIter arguments, actions, hints;
    dbus_message_iter_init_append(call, &arguments);
    bool built = dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &report.commandName) &&
                 dbus_message_iter_append_basic(&arguments, DBUS_TYPE_UINT32, &replacesNothing) &&
                 dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &icon) &&
                 dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &report.caption) &&
                 dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &body) &&
                 dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &actions) &&
                 dbus_message_iter_close_container(&arguments, &actions) &&
                 dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
                 AppendHint(&hints, "urgency", DBUS_TYPE_BYTE, "y", &urgency) &&
                 AppendHint(&hints, "desktop-entry", DBUS_TYPE_STRING, "s", &report.commandName) &&
                 dbus_message_iter_close_container(&arguments, &hints) &&
                 dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &serviceTimeout);
    DBusMessage* reply =
        built ? dbus_connection_send_with_reply_and_block(bus, call, CALL_TIMEOUT_MS, nullptr) : nullptr;
    dbus_message_unref(call);
    if (reply == nullptr) {
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

int SendDesktopReport() {
    if (!report.begun || report.body[0] == '\0') {
        return 1;
    }
    // A connection of the run's own, closed when sent: nothing of the bus
    // outlives the report, and a bus that goes away ends nothing.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, nullptr);
    if (bus == nullptr) {
        return 0;
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    static char escaped[6 * REPORT_CAPACITY];
    const char* body = report.body;
    if (ShowsBodyMarkup(bus)) {
        EscapeMarkup(report.body, escaped, sizeof escaped);
        body = escaped;
    }
    bool sent = Notify(bus, body);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return sent ? 1 : 0;
}
