// The main window: controls with their ids, kinds, texts, tool tips, sizes,
// initial values and grouping; the window's style and sizing; the event
// table; the masked authentication string; screenshots of the three pages.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "app/window_ids.h"
#include "app_test_support.h"
#include "recorded_operations.h"

namespace apptest {
namespace {

// Each test gets a main window newly built by the program's own start-up, inside ShellTest's fresh
// home and machine root. A failed ASSERT in SetUp is fatal, so googletest skips the test body
// rather than running it with a null window.
class MainDialogTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        window = StartProgram();
        ASSERT_NE(window, nullptr);
    }
    mainDialog* window = nullptr;
};

// The page a control sits on, and the titled box around it ("" for none).
wxWindowID PageOf(wxWindow* control) {
    // Walks up from the control itself until it reaches the window whose parent is the notebook;
    // that window is the page, and its id is returned. A control placed inside a box inside a page
    // still resolves to the page. wxID_NONE means no notebook lies above the control.
    for (wxWindow* w = control; w; w = w->GetParent()) {
        if (dynamic_cast<wxNotebook*>(w->GetParent())) return w->GetId();
    }
    return wxID_NONE;
}

// Starts at the parent, so a box is never matched with itself, and the nearest enclosing box wins.
// Only a box that is an ancestor counts, so a control must be created as a child of its box, not
// merely laid out in the box's sizer. An empty wxString compares equal to FromUTF8("") in the
// table.
wxString BoxOf(wxWindow* control) {
    for (wxWindow* w = control->GetParent(); w; w = w->GetParent()) {
        if (auto* box = dynamic_cast<wxStaticBox*>(w)) return box->GetLabel();
    }
    return wxString();
}

// The text a control shows: a label, a field's value or a choice's selection.
wxString ShownText(wxWindow* control) {
    if (auto* text = dynamic_cast<wxTextCtrl*>(control)) return text->GetValue();
    if (auto* choice = dynamic_cast<wxChoice*>(control)) return choice->GetStringSelection();
    if (auto* field = dynamic_cast<AuthenticationField*>(control)) return field->GetValue();
    return control->GetLabel();
}

wxString ToolTipOf(wxWindow* control) {
    // The field's tool tip lives on its inner shown control, so that control is asked. Every other
    // control carries its own tip; an empty text means no tip, which matches the "" entries.
    if (auto* field = dynamic_cast<AuthenticationField*>(control))
        return field->ShownControl()->GetToolTipText();
    return control->GetToolTipText();
}

// One row per control. `kind` is checked with IsKindOf, so subclasses also pass. A null `text`
// skips the text check, as for bitmap buttons. `page` is the id of the notebook page that holds
// the control.
struct ControlCase {
    int id;
    std::function<wxWindow*(mainDialog&)> control;
    wxClassInfo* kind;
    const char* text;
    const char* toolTip;
    int width;  // requested width in pixels, 0 when the layout decides
    int page;
    const char* box;
};

// Shared by the remote network field and the remote netmask field, which are expected to show the
// same tip.
const char* const kRemoteNetworkTip =
    "Remote Private Address/Network Mask\n192.168.X.X/255.255.255.0\n172.16.X.X/255.255.0.0\n"
    "10.X.X.X/255.0.0.0";

// Controls without a member of their own are looked up with FindWindow by id. If that id does not
// exist, FindWindow returns null and the ASSERT in the test catches it.
const ControlCase kControls[] = {
    {10003, [](mainDialog& d) { return d.profileChoice; }, wxCLASSINFO(wxChoice), "", "Previusly saved IPSec profile", 0, 10002, ""},
    {10004, [](mainDialog& d) { return d.newProfileNameText; }, wxCLASSINFO(wxTextCtrl), "", "New IPSec profile name", 0, 10002, ""},
    {10005, [](mainDialog& d) { return d.saveProfileButton; }, wxCLASSINFO(wxBitmapButton), nullptr, "Save IPSec profile", 0, 10002, ""},
    {10006, [](mainDialog& d) { return d.newProfileButton; }, wxCLASSINFO(wxBitmapButton), nullptr, "New IPSec profile", 0, 10002, ""},
    {10007, [](mainDialog& d) { return d.deleteProfileButton; }, wxCLASSINFO(wxBitmapButton), nullptr, "Delete IPSec profile", 0, 10002, ""},
    {10008, [](mainDialog& d) { return d.interfaceChoice; }, wxCLASSINFO(wxChoice), "", "Network Interface", 350, 10002, ""},
    {10009, [](mainDialog& d) { return d.obtainInterfaceDataButton; }, wxCLASSINFO(wxBitmapButton), nullptr, "Obtain Network Interface Data", 0, 10002, ""},
    {10010, [](mainDialog& d) { return d.defaultConnectionCheck; }, wxCLASSINFO(wxCheckBox), "Default Connection", "", 0, 10002, ""},
    {10011, [](mainDialog& d) { return d.localAddressText; }, wxCLASSINFO(wxTextCtrl), "", "Local IP Address", 150, 10002, "Local Side of the Tunnel"},
    {10012, [](mainDialog& d) { return d.localNetworkText; }, wxCLASSINFO(wxTextCtrl), "", "Local Network Address\neg. Selected Interface IP Address", 150, 10002, "Local Side of the Tunnel"},
    {10013, [](mainDialog& d) { return d.localNetmaskText; }, wxCLASSINFO(wxTextCtrl), "", "Local Network Mask\neg. 255.255.255.255", 150, 10002, "Local Side of the Tunnel"},
    {10014, [](mainDialog& d) { return d.FindWindow(10014); }, wxCLASSINFO(wxStaticText), "VPN Gateway ( hosname / ip )", "", 0, 10002, "Remote Side of the Tunnel"},
    {10015, [](mainDialog& d) { return d.gatewayText; }, wxCLASSINFO(wxTextCtrl), "", "VPN Gateway Internet IP or hostname", 150, 10002, "Remote Side of the Tunnel"},
    {10016, [](mainDialog& d) { return d.FindWindow(10016); }, wxCLASSINFO(wxStaticText), "Remote Internal IP", "", 0, 10002, "Remote Side of the Tunnel"},
    {10017, [](mainDialog& d) { return d.remoteInternalAddressText; }, wxCLASSINFO(wxTextCtrl), "", "VPN Gateway Private IP Address for Monitor the tunnel", 150, 10002, "Remote Side of the Tunnel"},
    {10018, [](mainDialog& d) { return d.remoteNetworkText; }, wxCLASSINFO(wxTextCtrl), "", kRemoteNetworkTip, 150, 10002, "Remote Side of the Tunnel"},
    {10013, [](mainDialog& d) { return d.remoteNetmaskText; }, wxCLASSINFO(wxTextCtrl), "", kRemoteNetworkTip, 150, 10002, "Remote Side of the Tunnel"},
    {10019, [](mainDialog& d) { return d.preSharedKeyRadio; }, wxCLASSINFO(wxRadioButton), "PreSharedKey", "", 0, 10002, "IPSec Options"},
    {10020, [](mainDialog& d) { return d.certificateRadio; }, wxCLASSINFO(wxRadioButton), "Certificate", "", 0, 10002, "IPSec Options"},
    {10021, [](mainDialog& d) { return d.selectCertificateButton; }, wxCLASSINFO(wxBitmapButton), nullptr, "Select a certificate", 0, 10002, "IPSec Options"},
    {10022, [](mainDialog& d) { return d.authenticationField; }, wxCLASSINFO(AuthenticationField), "", "Authentication String\neg. PreSharedKey or Certificate String", 250, 10002, "IPSec Options"},
    {10023, [](mainDialog& d) { return d.trafficProtocolChoice; }, wxCLASSINFO(wxChoice), "ESP", "", 0, 10002, "IPSec Options"},
    {10024, [](mainDialog& d) { return d.ikeEncryptionChoice; }, wxCLASSINFO(wxChoice), "3DES", "", 0, 10002, "IPSec Options"},
    {10025, [](mainDialog& d) { return d.ikeIntegrityChoice; }, wxCLASSINFO(wxChoice), "MD5", "", 0, 10002, "IPSec Options"},
    {10026, [](mainDialog& d) { return d.pfsCheck; }, wxCLASSINFO(wxCheckBox), "PFS", "Perfect Forward Secrecy", 0, 10002, "IPSec Options"},
    {10027, [](mainDialog& d) { return d.ikeDurationText; }, wxCLASSINFO(wxTextCtrl), "3500", "", 0, 10002, "IPSec Options"},
    {10028, [](mainDialog& d) { return d.ikeDataSizeText; }, wxCLASSINFO(wxTextCtrl), "50000", "", 0, 10002, "IPSec Options"},
    {10029, [](mainDialog& d) { return d.connectToggle; }, wxCLASSINFO(wxToggleButton), "Connect", "", 0, 10002, "IPSec Options"},
    {10031, [](mainDialog& d) { return d.echoIntervalText; }, wxCLASSINFO(wxTextCtrl), "30", "", 40, 10030, "Monitoring"},
    {10032, [](mainDialog& d) { return d.echoTimeoutText; }, wxCLASSINFO(wxTextCtrl), "10", "", 40, 10030, "Monitoring"},
    {10033, [](mainDialog& d) { return d.failedAttemptsText; }, wxCLASSINFO(wxTextCtrl), "15", "", 40, 10030, "Monitoring"},
    {10036, [](mainDialog& d) { return d.setMtuCheck; }, wxCLASSINFO(wxCheckBox), "Discover and Set the MTU ( Maximum Transmition Unit )", "", 0, 10030, "Main"},
    {10035, [](mainDialog& d) { return d.FindWindow(10035); }, wxCLASSINFO(wxStaticText), "Remote Private IP ( to guess MTU )", "Remote Private IP to probe and discover the MTU, if empty the Remote Internal IP on the IPSec profiles Tab will be used", 0, 10030, "Main"},
    {10034, [](mainDialog& d) { return d.mtuProbeAddressText; }, wxCLASSINFO(wxTextCtrl), "", "", 150, 10030, "Main"},
    {10040, [](mainDialog& d) { return d.resetMtuButton; }, wxCLASSINFO(wxButton), "Reset MTU", "Attempt to remove the MTU key value for the Selected Interface from the registry, Use with care! ", 0, 10030, "Main"},
    {10037, [](mainDialog& d) { return d.debugCheck; }, wxCLASSINFO(wxCheckBox), "Debug Enabled", "", 0, 10030, "Main"},
    {10038, [](mainDialog& d) { return d.checkPrerequisitesCheck; }, wxCLASSINFO(wxCheckBox), "Check pre-requisites on Start", "", 0, 10030, "Main"},
    {10039, [](mainDialog& d) { return d.iconizeCheck; }, wxCLASSINFO(wxCheckBox), "Iconize", "", 0, 10030, "Main"},
    {10042, [](mainDialog& d) { return d.connectionStatusText; }, wxCLASSINFO(wxStaticText), "", "", 0, 10041, "Connection"},
    {10043, [](mainDialog& d) { return d.mtuValueText; }, wxCLASSINFO(wxStaticText), "", "", 0, 10041, "Connection"},
    {10044, [](mainDialog& d) { return d.echoRepliedText; }, wxCLASSINFO(wxStaticText), "", "", 0, 10041, "Connection"},
    {10045, [](mainDialog& d) { return d.echoNotRepliedText; }, wxCLASSINFO(wxStaticText), "", "", 0, 10041, "Connection"},
};

TEST_F(MainDialogTest, EveryControlHasItsIdKindTextToolTipSizeAndPlace) {
    for (const ControlCase& c : kControls) {
        // Tags every failure in this iteration with the row's id, since one test covers all rows.
        SCOPED_TRACE(::testing::Message() << "control " << c.id);
        wxWindow* control = c.control(*window);
        // A fatal assertion here ends the whole test at the first missing control; the later rows
        // are not checked.
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->GetId(), c.id);
        // The streamed class name shows the actual kind when it differs from the expected one.
        EXPECT_TRUE(control->IsKindOf(c.kind)) << control->GetClassInfo()->GetClassName();
        if (c.text) {
            EXPECT_EQ(ShownText(control), wxString::FromUTF8(c.text));
        }
        EXPECT_EQ(ToolTipOf(control), wxString::FromUTF8(c.toolTip));
        if (c.width) {
            // The minimum size holds the width requested when the control was built; rows with 0
            // leave the width to the sizers and skip this check.
            EXPECT_EQ(control->GetMinSize().x, c.width);
        }
        EXPECT_EQ(PageOf(control), c.page);
        EXPECT_EQ(BoxOf(control), wxString::FromUTF8(c.box));
    }
}

TEST_F(MainDialogTest, StartsWithTheDocumentedValues) {
    // The traffic protocol shows "ESP" and can never be changed.
    EXPECT_EQ(window->trafficProtocolChoice->GetCount(), 2u);
    // Checks the order too: index 0 must be ESP, which is also the text shown on start-up.
    EXPECT_EQ(window->trafficProtocolChoice->GetString(0), "ESP");
    EXPECT_EQ(window->trafficProtocolChoice->GetString(1), "AH");
    // Disabled, so the user can never switch to AH even though it is listed.
    EXPECT_FALSE(window->trafficProtocolChoice->IsEnabled());

    EXPECT_TRUE(window->preSharedKeyRadio->GetValue());
    EXPECT_FALSE(window->certificateRadio->GetValue());
    EXPECT_TRUE(window->authenticationField->IsMasked());
    EXPECT_FALSE(window->connectToggle->GetValue());

    // Pairs each check box with its expected start state; only the last two start checked.
    const std::pair<wxCheckBox*, bool> checks[] = {
        {window->defaultConnectionCheck, false}, {window->pfsCheck, false},
        {window->setMtuCheck, false},            {window->debugCheck, false},
        {window->checkPrerequisitesCheck, true}, {window->iconizeCheck, true},
    };
    // The label in the failure message says which check box differs.
    for (const auto& [check, on] : checks) EXPECT_EQ(check->GetValue(), on) << check->GetLabel();

    // Every state flag starts cleared, the texts empty.
    EXPECT_FALSE(window->monitorRunning);
    EXPECT_FALSE(window->tunnelUp);
    EXPECT_FALSE(window->restartRequested);
    EXPECT_FALSE(window->windowRequested);
    EXPECT_EQ(window->mtuValue, 0);
    EXPECT_FALSE(window->policyRegistered);
    EXPECT_FALSE(window->policyActive);
    EXPECT_TRUE(window->gatewayAddress.empty());
    EXPECT_TRUE(window->registeredPolicyId.empty());
    EXPECT_TRUE(window->lastPolicyId.empty());
    // No monitor thread exists before a tunnel is connected.
    EXPECT_EQ(window->monitorThread, nullptr);
}

TEST_F(MainDialogTest, HasThreePagesInOrderWithTheFirstShown) {
    wxNotebook* notebook = window->notebook;
    EXPECT_EQ(notebook->GetId(), ID_NOTEBOOK);
    ASSERT_EQ(notebook->GetPageCount(), 3u);
    const std::pair<int, const char*> pages[] = {
        {ID_PROFILES_PAGE, "IPSec Profiles"}, {ID_OPTIONS_PAGE, "Other Options"}, {ID_STATUS_PAGE, "Status"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(notebook->GetPage(i)->GetId(), pages[i].first);
        EXPECT_EQ(notebook->GetPageText(i), pages[i].second);
    }
    // Selection 0 is the profiles page, the first in the order checked above.
    EXPECT_EQ(notebook->GetSelection(), 0);
}

TEST_F(MainDialogTest, IsACentredResizableDialogThatCannotShrinkBelowItsLayout) {
    EXPECT_TRUE(window->HasFlag(wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER));
    // A maximize box is absent, even though the window can be resized.
    EXPECT_FALSE(window->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_TRUE(window->HasExtraStyle(wxWS_EX_BLOCK_EVENTS));
    EXPECT_TRUE(window->GetIcon().IsOk());

    // The size right after start-up is the layout's size and must also be the minimum. For
    // example, a layout of 600x400 requested at 300x200 comes back as 600x400.
    const wxSize laidOut = window->GetSize();
    EXPECT_EQ(window->GetMinSize(), laidOut);
    // The centre is compared with the display's client area, which leaves out panels. A tolerance
    // of 2 pixels absorbs integer halving and window-frame rounding.
    const wxRect screen = wxDisplay(window).GetClientArea();
    const wxRect frame = window->GetScreenRect();
    EXPECT_NEAR(frame.x + frame.width / 2, screen.x + screen.width / 2, 2);
    EXPECT_NEAR(frame.y + frame.height / 2, screen.y + screen.height / 2, 2);

    window->SetSize(laidOut.x / 2, laidOut.y / 2);
    Pump();
    EXPECT_EQ(window->GetSize(), laidOut);

    // Wider: the notebook takes the new width but no extra height.
    const int notebookHeight = window->notebook->GetSize().y;
    window->SetSize(laidOut.x + 120, laidOut.y + 80);
    // The window manager applies the resize asynchronously, so the loop waits for the new width.
    // The next checks report the outcome; the wait's own result is ignored.
    PumpUntil([&] { return window->GetSize().x == laidOut.x + 120; });
    EXPECT_EQ(window->GetSize(), wxSize(laidOut.x + 120, laidOut.y + 80));
    // The notebook stays ten pixels narrower than the client area, so it grows one-for-one with
    // the window: 120 pixels wider window, 120 pixels wider notebook.
    EXPECT_EQ(window->notebook->GetSize().x, window->GetClientSize().x - 10);
    // The extra 80 pixels of height go elsewhere; the notebook keeps its laid-out height.
    EXPECT_EQ(window->notebook->GetSize().y, notebookHeight);
}

// Sends the event a user's click sends, from the control itself.
void Fire(wxWindow* control, wxEventType type, int value = 0) {
    // Carries the control's id and the control itself as the event object, as a real click does.
    // `value` goes into the int that check boxes, radio buttons and toggles report as their state.
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(value);
    // Runs synchronously: the control's handlers see it first, and then, as a command event, it
    // propagates up to the dialog's event table. Any handler has therefore run before Fire
    // returns.
    control->ProcessWindowEvent(event);
}

std::vector<std::string> CallsWithoutIdle() {
    std::vector<std::string> calls;
    // OnIdle is dropped because idle events can arrive during any pump, which would make the
    // recorded sequence vary from run to run.
    for (const std::string& call : RecordedOperations())
        if (call != "OnIdle") calls.push_back(call);
    return calls;
}

struct EventCase {
    const char* name;
    std::function<wxWindow*(mainDialog&)> control;
    wxEventType type;
    int value;
    // A single handler name is expected per event; an empty text means the recorded list must stay
    // empty.
    const char* reached;  // "" when no handler may run
};

// Reuses MainDialogTest's fixture, so every table row gets a fresh main window.
class MainDialogEventTest : public MainDialogTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(MainDialogEventTest, EventReachesItsHandler) {
    const EventCase& c = GetParam();
    wxWindow* control = c.control(*window);
    // Puts the toggle into the state the event reports, so a handler that reads the button instead
    // of the event sees the same state: 1 means pressed and must reach ConnectTunnel.
    if (auto* toggle = dynamic_cast<wxToggleButton*>(control)) toggle->SetValue(c.value != 0);
    // Cleared after setting the toggle, so only the calls caused by Fire are counted.
    RecordedOperations().clear();
    Fire(control, c.type, c.value);
    const std::vector<std::string> expected =
        *c.reached ? std::vector<std::string>{c.reached} : std::vector<std::string>{};
    EXPECT_EQ(CallsWithoutIdle(), expected);
}

// The lambda turns each row's name into the test's name suffix, so names must stay unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MainDialogEventTest,
    ::testing::Values(
        EventCase{"profile_chosen", [](mainDialog& d) { return d.profileChoice; }, wxEVT_CHOICE, 0, "OnProfileChosen"},
        EventCase{"save", [](mainDialog& d) { return d.saveProfileButton; }, wxEVT_BUTTON, 0, "OnSaveProfile"},
        EventCase{"new_profile", [](mainDialog& d) { return d.newProfileButton; }, wxEVT_BUTTON, 0, "OnNewProfile"},
        EventCase{"delete_profile", [](mainDialog& d) { return d.deleteProfileButton; }, wxEVT_BUTTON, 0, "OnDeleteProfile"},
        EventCase{"interface_chosen", [](mainDialog& d) { return d.interfaceChoice; }, wxEVT_CHOICE, 0, "FillLocalSideFromAdapter"},
        EventCase{"obtain_interface_data", [](mainDialog& d) { return d.obtainInterfaceDataButton; }, wxEVT_BUTTON, 0, "FillLocalSideFromAdapter"},
        EventCase{"select_certificate", [](mainDialog& d) { return d.selectCertificateButton; }, wxEVT_BUTTON, 0, "OnSelectCertificate"},
        EventCase{"connect_pressed", [](mainDialog& d) { return d.connectToggle; }, wxEVT_TOGGLEBUTTON, 1, "ConnectTunnel"},
        EventCase{"connect_released", [](mainDialog& d) { return d.connectToggle; }, wxEVT_TOGGLEBUTTON, 0, "DisconnectTunnel"},
        EventCase{"reset_mtu", [](mainDialog& d) { return d.resetMtuButton; }, wxEVT_BUTTON, 0, "OnResetMtu"},
        // Everything else is read when needed and has no handler.
        EventCase{"ike_encryption", [](mainDialog& d) { return d.ikeEncryptionChoice; }, wxEVT_CHOICE, 1, ""},
        EventCase{"pfs", [](mainDialog& d) { return d.pfsCheck; }, wxEVT_CHECKBOX, 1, ""},
        EventCase{"certificate_radio", [](mainDialog& d) { return d.certificateRadio; }, wxEVT_RADIOBUTTON, 1, ""},
        EventCase{"gateway_typed", [](mainDialog& d) { return d.gatewayText; }, wxEVT_TEXT, 0, ""},
        EventCase{"debug", [](mainDialog& d) { return d.debugCheck; }, wxEVT_CHECKBOX, 1, ""}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

// PumpUntil also runs idle processing, so within its bounded rounds at least one OnIdle call must
// be recorded.
TEST_F(MainDialogTest, IdleEventsReachOnIdle) {
    RecordedOperations().clear();
    EXPECT_TRUE(PumpUntil([] {
        const auto& calls = RecordedOperations();
        return std::find(calls.begin(), calls.end(), "OnIdle") != calls.end();
    }));
}

TEST_F(MainDialogTest, CloseBoxRunsTheCloseHandlerAndEndsTheProgram) {
    RecordedOperations().clear();
    // What the window manager's close box sends: a close that may be vetoed.
    EXPECT_TRUE(window->Close(false));
    EXPECT_TRUE(PumpUntil(ProgramEnded));
    // The close handler runs exactly once and no other handler runs on the way out.
    EXPECT_EQ(CallsWithoutIdle(), std::vector<std::string>{"OnCloseWindow"});
}

TEST_F(MainDialogTest, PreSharedKeyIsMaskedAndCertificateSubjectIsPlain) {
    AuthenticationField* field = window->authenticationField;
    field->SetValue("secret key");
    // While the pre-shared key is chosen, the visible control uses the password style.
    EXPECT_TRUE(field->ShownControl()->HasFlag(wxTE_PASSWORD));

    // The user picks "Certificate": the next update shows the text plainly.
    window->certificateRadio->SetValue(true);
    // SetValue on a radio button sends no event, so Fire sends the event a user's click would.
    Fire(window->certificateRadio, wxEVT_RADIOBUTTON, 1);
    // The switch happens on a later update rather than inside the event, so the loop waits for it.
    // The value must survive the swap between the masked and the plain control.
    PumpUntil([&] { return !field->IsMasked(); });
    EXPECT_FALSE(field->IsMasked());
    EXPECT_FALSE(field->ShownControl()->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(field->ShownControl()->IsMultiLine());
    EXPECT_EQ(field->GetValue(), "secret key");

    // Set in code, as loading a profile does (no event): masked again.
    window->preSharedKeyRadio->SetValue(true);
    PumpUntil([&] { return field->IsMasked(); });
    EXPECT_TRUE(field->IsMasked());
    EXPECT_EQ(field->GetValue(), "secret key");
    // After swapping back, the masked control must be the one on screen, not a hidden leftover.
    EXPECT_TRUE(field->ShownControl()->IsShown());
}

TEST_F(MainDialogTest, ScreenshotsOfThePages) {
    const char* const names[] = {"main_window_page1_profiles", "main_window_page2_options",
                                 "main_window_page3_status"};
    for (size_t page = 0; page < 3; ++page) {
        window->notebook->SetSelection(page);
        // Gives the newly selected page time to lay out and repaint before the capture; an empty
        // returned path means the screenshot was not saved.
        Pump(20);
        EXPECT_FALSE(SaveScreenshot(window, names[page]).empty()) << names[page];
    }
}

}  // namespace
}  // namespace apptest
