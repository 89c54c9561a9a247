// Shared pieces of the main window's connection logic: reading the working
// copy of a profile out of the controls, the name a save uses, and the rule
// that connection steps never overlap.
#pragma once

#include <string>

#include <wx/string.h>

#include "connection/tunnel_profile.h"

class mainDialog;
class wxChoice;

// The record of the controls as they stand, under that name.
TunnelProfile ProfileFromControls(const mainDialog& window, const wxString& name);

// The name a save of the working copy goes under: the new-profile-name field
// when it is filled in, else the saved profile selected in the list, else the
// word "default" (translated), which is then put into the name field.
wxString ProfileNameForSave(mainDialog& window);

// The adapter name attached to the selected interface entry ("" when no
// entry is selected), and to entry `index`.
wxString SelectedAdapterName(const mainDialog& window);
wxString AdapterNameAt(const mainDialog& window, unsigned index);

// Selects the item whose text is exactly `text`; any other text leaves the
// selection as it was.
void SelectItemWithText(wxChoice* choice, const wxString& text);

// Whether "Debug Enabled" is on.
bool DebugEnabled(const mainDialog& window);

// Text of a control as UTF-8 bytes, as the platform calls take it.
std::string Utf8(const wxString& text);

// Whether text is a policy identifier as guid_to_text makes it
// ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case hexadecimal).
bool IsPolicyIdText(const wxString& text);

// Connect, Disconnect and the close of the window run on the GUI thread one
// at a time. Stopping the monitor waits while window events keep being
// dispatched, idle events included: the idle handler leaves the tunnel alone
// while one of these steps is under way.
class ConnectionStepScope {
public:
    ConnectionStepScope();
    ~ConnectionStepScope();
    ConnectionStepScope(const ConnectionStepScope&) = delete;
    ConnectionStepScope& operator=(const ConnectionStepScope&) = delete;

    static bool StepRunning();
};
