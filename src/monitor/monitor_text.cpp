/*
 * Gives the monitor thread catalogue translations as strings of its own.
 */
#include "monitor/monitor_text.h"

#include <wx/intl.h>

wxString translated(const char* text) {
    // Built from the raw characters, so no buffer is shared.
    return wxString(wxGetTranslation(text).wc_str());
}
