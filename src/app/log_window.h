// The log window: every diagnostic line of the program lands in it. It is
// shown and hidden with the "View Log" item of the notification-area menu.
#pragma once

// Whether the user asked for the log window through "View Log"; the item's
// check mark follows it. Closing the window with its own close box leaves it
// unchanged. GUI thread only.
extern bool logWindowShown;

// Name of the environment variable that also copies the log window's entries
// to standard error (used by scripts/run-program on machines without a display).
inline constexpr const char* kLogToStderrVariable = "TAVREL_LOG_STDERR";
