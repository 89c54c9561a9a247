// Plain X11 requests on windows of the test display. Kept apart: Xlib's
// macros clash with GoogleTest's names.
#pragma once

// Sends WM_DELETE_WINDOW, which is what a window manager's close box does.
bool SendCloseRequest(unsigned long window);

// Whether the window is mapped and all its ancestors are (really on screen,
// whatever the toolkit believes).
bool IsWindowViewable(unsigned long window);
