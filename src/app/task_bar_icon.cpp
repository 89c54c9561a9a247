#include "app/task_bar_icon.h"

#include <wx/menu.h>

#include "app/about_dialog.h"
#include "app/images.h"
#include "app/log_window.h"
#include "app/main_dialog.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"

wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon)
    EVT_MENU(ID_MENU_RESTORE, MyTaskBarIcon::OnMenuRestore)
    EVT_UPDATE_UI(ID_MENU_RESTORE, MyTaskBarIcon::OnUpdateRestore)
    EVT_MENU(ID_MENU_ABOUT, MyTaskBarIcon::OnMenuAbout)
    EVT_MENU(ID_MENU_EXIT, MyTaskBarIcon::OnMenuExit)
    EVT_MENU(ID_MENU_VIEW_LOG, MyTaskBarIcon::OnMenuViewLog)
    EVT_MENU(ID_MENU_SPANISH, MyTaskBarIcon::OnMenuSpanish)
    EVT_MENU(ID_MENU_ENGLISH, MyTaskBarIcon::OnMenuEnglish)
    EVT_UPDATE_UI(ID_MENU_VIEW_LOG, MyTaskBarIcon::OnUpdateViewLog)
    EVT_TASKBAR_LEFT_DCLICK(MyTaskBarIcon::OnTrayDoubleClick)
wxEND_EVENT_TABLE()

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
    // GTK shows a menu's heading only when the menu is made with it.
    const wxString title = _("Tavrel IPSec Tool");
    auto* menu = new wxMenu(title);
    // 1. Restore (its text follows windowRequested, see OnUpdateRestore).
    menu->Append(ID_MENU_RESTORE, _("&Restore"));
    // 2. The language submenu, marking the current language.
    auto* languages = new wxMenu;
    languages->AppendRadioItem(ID_MENU_SPANISH, _("SPANISH"));
    languages->AppendRadioItem(ID_MENU_ENGLISH, _("ENGLISH"));
    languages->Check(currentLanguageId == kLanguageIdSpanish ? ID_MENU_SPANISH : ID_MENU_ENGLISH,
                     true);
    menu->Append(ID_MENU_LANGUAGE, _("Select Language"), languages);
    // 3. to 5.
    menu->AppendCheckItem(ID_MENU_VIEW_LOG, _("View Log"));
    menu->Append(ID_MENU_ABOUT, _("&About..."));
    menu->Append(ID_MENU_EXIT, _("E&xit"));
    // 6. The heading.
    menu->SetTitle(title);
    return menu;
}

bool MyTaskBarIcon::SetIconByName(const wxString& iconName, const wxString& toolTip) {
    currentIconName = iconName;
    currentToolTip = toolTip;
    return SetIcon(LoadIconByName(iconName), toolTip);
}

void MyTaskBarIcon::OnUpdateRestore(wxUpdateUIEvent& event) {
    const bool requested = theMainWindow && theMainWindow->windowRequested;
    // The update event carries the new label to the item of the menu being
    // shown, which the library deletes once it is closed.
    event.SetText(requested ? _("Iconize") : _("&Restore"));
}

void MyTaskBarIcon::OnMenuRestore(wxCommandEvent&) {
    if (!theMainWindow) return;
    // 1. Invert the request. 2. Bring the window up when it is now requested.
    const bool requested = !theMainWindow->windowRequested;
    theMainWindow->windowRequested = requested;
    if (requested && !theMainWindow->IsShown()) theMainWindow->Show(true);
}

void MyTaskBarIcon::OnTrayDoubleClick(wxTaskBarIconEvent&) {
    if (theMainWindow) theMainWindow->Show(true);
}

void MyTaskBarIcon::OnMenuViewLog(wxCommandEvent&) {
    if (!theMainWindow) return;
    // 1. Invert. 2. Show or hide.
    logWindowShown = !logWindowShown;
    if (logWindowShown) {
        theMainWindow->ShowLogWindow();
    } else {
        theMainWindow->HideLogWindow();
    }
}

void MyTaskBarIcon::OnUpdateViewLog(wxUpdateUIEvent& event) {
    event.Check(logWindowShown);
}

void MyTaskBarIcon::OnMenuAbout(wxCommandEvent&) {
    auto* about = new aboutDialog(nullptr, ID_ABOUT_BOX, _("About Tavrel IPSec Tool"),
                                  wxDefaultPosition, wxSize(400, 300), kAboutBoxStyle);
    about->ShowModal();
    about->Destroy();
}

void MyTaskBarIcon::OnMenuExit(wxCommandEvent&) {
    // The close handler never vetoes: it takes the tunnel down and destroys
    // the window, whose destructor removes this icon.
    if (theMainWindow) theMainWindow->Close(true);
}

void MyTaskBarIcon::OnMenuSpanish(wxCommandEvent&) {
    SwitchLanguage(kLanguageIdSpanish);
}

void MyTaskBarIcon::OnMenuEnglish(wxCommandEvent&) {
    SwitchLanguage(kLanguageIdEnglish);
}
