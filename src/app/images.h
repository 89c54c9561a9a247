#pragma once
// The pictures compiled into the program, looked up by resource name. Each
// is decoded once and then shared; call the lookups on the GUI thread (another
// thread gets a fresh decoded copy of its own).

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

// The built-in bitmap named exactly `name` (case-sensitive); wxNullBitmap for
// any other name, including the icons' names.
wxBitmap LoadBitmapByName(const wxString& name);

// The built-in icon named exactly `name` (case-sensitive); wxNullIcon for any
// other name, including the bitmaps' names.
wxIcon LoadIconByName(const wxString& name);
