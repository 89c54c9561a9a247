// Catalogue look-ups for the monitor thread.
#pragma once

#include <wx/string.h>

// The translation of text, as a string of its own: the catalogue's strings
// are shared with the GUI thread and must not be copied on this one.
wxString translated(const char* text);
