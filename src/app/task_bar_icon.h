// The notification-area icon: its image and tool tip show the tunnel state,
// a double-click brings the main window up, and its menu offers
// Restore/Iconize, the language, the log window, the about box and Exit.
#pragma once

#include <wx/string.h>
#include <wx/taskbar.h>

class wxMenu;

class MyTaskBarIcon : public wxTaskBarIcon {
public:
    MyTaskBarIcon() = default;

    // Builds a new menu each time; the library shows it and deletes it.
    wxMenu* CreatePopupMenu() override;

    // Sets the built-in icon of that name with the tool tip (the result of
    // the library's set-icon call is passed on; callers ignore it).
    bool SetIconByName(const wxString& iconName, const wxString& toolTip);
    const wxString& CurrentIconName() const { return currentIconName; }
    const wxString& CurrentToolTip() const { return currentToolTip; }

    void OnMenuRestore(wxCommandEvent& event);
    void OnUpdateRestore(wxUpdateUIEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuViewLog(wxCommandEvent& event);
    void OnUpdateViewLog(wxUpdateUIEvent& event);
    void OnMenuSpanish(wxCommandEvent& event);
    void OnMenuEnglish(wxCommandEvent& event);
    void OnTrayDoubleClick(wxTaskBarIconEvent& event);

private:
    wxString currentIconName;
    wxString currentToolTip;

    wxDECLARE_EVENT_TABLE();
};
