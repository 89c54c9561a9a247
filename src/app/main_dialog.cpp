/*
 * Builds the main window: a notebook with the profiles, options and status pages, plus the event
 * table that routes control ids to handlers. The constructor runs in a fixed order. Controls are
 * created first, then the window is sized from them. The log window is created before
 * InitialiseWindowState and StartupChecks, so anything those log lands there. Some handlers here
 * only forward to ConnectTunnel, DisconnectTunnel or FillLocalSideFromAdapter, and the controls
 * stored in members are what those methods read.
 */
#include "app/main_dialog.h"

#include <algorithm>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/images.h"
#include "app/task_bar_icon.h"
#include "app/tunnel_tool_app.h"
#include "app/window_ids.h"

// Both the interface choice and the obtain-data button are routed to one handler, so picking an
// adapter fills the local side just as the button does.
wxBEGIN_EVENT_TABLE(mainDialog, wxDialog)
    EVT_CLOSE(mainDialog::OnCloseWindow)
    EVT_IDLE(mainDialog::OnIdle)
    EVT_CHOICE(ID_PROFILE_CHOICE, mainDialog::OnProfileChosen)
    EVT_BUTTON(ID_SAVE_PROFILE, mainDialog::OnSaveProfile)
    EVT_BUTTON(ID_NEW_PROFILE, mainDialog::OnNewProfile)
    EVT_BUTTON(ID_DELETE_PROFILE, mainDialog::OnDeleteProfile)
    EVT_CHOICE(ID_INTERFACE_CHOICE, mainDialog::OnInterfaceDataRequested)
    EVT_BUTTON(ID_OBTAIN_INTERFACE_DATA, mainDialog::OnInterfaceDataRequested)
    EVT_BUTTON(ID_SELECT_CERTIFICATE, mainDialog::OnSelectCertificate)
    EVT_TOGGLEBUTTON(ID_CONNECT, mainDialog::OnConnectToggled)
    EVT_BUTTON(ID_RESET_MTU, mainDialog::OnResetMtu)
    // Masks the authentication string while "PreSharedKey" is on, however
    // the radio buttons were set.
    EVT_UPDATE_UI(ID_AUTHENTICATION, mainDialog::OnUpdateAuthentication)
wxEND_EVENT_TABLE()

namespace {

// Border in pixels on each side of most items.
constexpr int kBorder = 5;
// Width shared by every address field and the MTU probe field; the height stays at its default.
constexpr int kAddressWidth = 150;

// A 5-by-5 filler used for empty grid cells and gaps between items.
wxSize Spacer() {
    return wxSize(5, 5);
}

wxTextCtrl* AddressField(wxWindow* parent, wxWindowID id, const wxString& toolTip) {
    auto* field = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition,
                                 wxSize(kAddressWidth, -1));
    field->SetToolTip(toolTip);
    return field;
}

// The image comes from the built-in bitmaps by name.
wxBitmapButton* ImageButton(wxWindow* parent, wxWindowID id, const wxString& imageName,
                            const wxString& toolTip) {
    auto* button = new wxBitmapButton(parent, id, LoadBitmapByName(imageName));
    button->SetToolTip(toolTip);
    return button;
}

wxStaticText* Label(wxWindow* parent, const wxString& text, wxWindowID id = wxID_STATIC) {
    return new wxStaticText(parent, id, text);
}

// Label in the left column, field in the right column of a two-column grid.
void AddGridRow(wxFlexGridSizer* grid, wxWindow* label, wxWindow* field) {
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    grid->Add(field, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
}

// The nested sizer gets no border of its own, because each item in it already carries kBorder.
void AddGridRow(wxFlexGridSizer* grid, wxWindow* label, wxSizer* fields) {
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    grid->Add(fields, 0, wxALIGN_CENTER_VERTICAL | wxALL, 0);
}

// The empty first cell puts field in the right column, under the other fields. The authentication
// field and the Connect button use this.
void AddGridRowAfterSpacer(wxFlexGridSizer* grid, wxWindow* field, int flags = 0) {
    grid->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);
    grid->Add(field, 0, flags | wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
}

// "address / mask" on one row.
wxSizer* AddressPair(wxWindow* parent, wxWindow* address, wxWindow* mask) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(address, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    row->Add(Label(parent, "/"), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    row->Add(mask, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    return row;
}

// Two columns, where column 1, the fields, takes any extra width.
wxFlexGridSizer* TwoColumnGrid() {
    auto* grid = new wxFlexGridSizer(2, 0, 0);
    grid->AddGrowableCol(1);
    return grid;
}

}  // namespace

// Construction is two-step, like the about box: default constructor, then Create.
mainDialog::mainDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style) {
    // 1. Members start empty (see their initialisers).
    // 2. Command events stop at this window; then the window itself.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, id, title, pos, size, style);
    // 3. Controls.
    CreateControls();
    // 4. Window icon.
    SetIcon(LoadIconByName("icon_main"));
    // 5. Laid-out size is the minimum size; centred on the screen.
    GetSizer()->Fit(this);
    // Fit gives the laid-out size and SetSizeHints makes it the minimum size.
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    // 6. The traffic protocol stays "ESP"; nothing enables the choice again.
    trafficProtocolChoice->Disable();
    // 7. The log window becomes the program's log target.
    CreateLogWindow();
    // 8. Profiles, adapters, left-behind policy.
    InitialiseWindowState();
    // 9. The notification-area icon.
    taskBarIcon = new MyTaskBarIcon();
    // The icon starts in the inactive state with this tooltip.
    taskBarIcon->SetIconByName("icon_notactive", _("Tavrel IPSec Tool :: Inactive Connection"));
    // 10. Host checks.
    StartupChecks();
}

mainDialog::~mainDialog() {
    // Removing the icon from the notification area lets the program end.
    if (taskBarIcon) {
        taskBarIcon->RemoveIcon();
        delete taskBarIcon;
        taskBarIcon = nullptr;
    }
    DestroyLogWindow();
    // The global pointer is cleared only if it still refers to this window.
    if (theMainWindow == this) theMainWindow = nullptr;
}

// Each page is created with the notebook as parent before it is added.
void mainDialog::CreateControls() {
    auto* topSizer = new wxBoxSizer(wxVERTICAL);
    notebook = new wxNotebook(this, ID_NOTEBOOK);
    notebook->AddPage(CreateProfilesPage(notebook), _("IPSec Profiles"));
    notebook->AddPage(CreateOptionsPage(notebook), _("Other Options"));
    notebook->AddPage(CreateStatusPage(notebook), _("Status"));
    // Full width, but no extra height.
    topSizer->Add(notebook, 0, wxEXPAND | wxALL, kBorder);
    SetSizer(topSizer);
}

// Builds the profile and interface rows, then three boxes: local side, remote side and IPSec
// options.
wxWindow* mainDialog::CreateProfilesPage(wxNotebook* parent) {
    auto* page = new wxPanel(parent, ID_PROFILES_PAGE, wxDefaultPosition, wxDefaultSize,
                             wxTAB_TRAVERSAL);
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);
    // The labels on the left of the three boxes share one width, so that
    // the fields of all boxes line up.
    std::vector<wxWindow*> leftColumn;
    // Records a label and hands it back, so a Label(...) call can be wrapped inline where the row
    // is added.
    auto LeftColumn = [&leftColumn](wxWindow* label) {
        leftColumn.push_back(label);
        return label;
    };

    // Row "profile".
    auto* profileRow = new wxBoxSizer(wxHORIZONTAL);
    profileChoice = new wxChoice(page, ID_PROFILE_CHOICE);
    profileChoice->SetToolTip(_("Previusly saved IPSec profile"));
    newProfileNameText = new wxTextCtrl(page, ID_NEW_PROFILE_NAME, wxEmptyString);
    newProfileNameText->SetToolTip(_("New IPSec profile name"));
    saveProfileButton = ImageButton(page, ID_SAVE_PROFILE, "bmp_save", _("Save IPSec profile"));
    newProfileButton = ImageButton(page, ID_NEW_PROFILE, "bmp_add", _("New IPSec profile"));
    deleteProfileButton =
        ImageButton(page, ID_DELETE_PROFILE, "bmp_borrar", _("Delete IPSec profile"));
    profileRow->Add(Label(page, _("IPSec Profile Name")), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    profileRow->Add(profileChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    profileRow->Add(newProfileNameText, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    profileRow->Add(saveProfileButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    profileRow->Add(newProfileButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    profileRow->Add(deleteProfileButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    pageSizer->Add(profileRow, 0, wxALL, kBorder);

    // Row "interface".
    auto* interfaceRow = new wxBoxSizer(wxHORIZONTAL);
    // A fixed width of 350 so long adapter descriptions fit.
    interfaceChoice = new wxChoice(page, ID_INTERFACE_CHOICE, wxDefaultPosition, wxSize(350, -1));
    interfaceChoice->SetToolTip(_("Network Interface"));
    obtainInterfaceDataButton = ImageButton(page, ID_OBTAIN_INTERFACE_DATA, "bmp_buscar",
                                            _("Obtain Network Interface Data"));
    defaultConnectionCheck = new wxCheckBox(page, ID_DEFAULT_CONNECTION, _("Default Connection"));
    defaultConnectionCheck->SetValue(false);
    interfaceRow->Add(Label(page, _("Interfaces")), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    interfaceRow->Add(interfaceChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    interfaceRow->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);
    interfaceRow->Add(obtainInterfaceDataButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    interfaceRow->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);
    interfaceRow->Add(defaultConnectionCheck, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    pageSizer->Add(interfaceRow, 0, wxALL, kBorder);

    // Box "Local Side of the Tunnel".
    auto* localBox = new wxStaticBoxSizer(wxVERTICAL, page, _("Local Side of the Tunnel"));
    // Controls in a static box sizer are created as children of its static box.
    wxWindow* localParent = localBox->GetStaticBox();
    auto* localGrid = TwoColumnGrid();
    localAddressText = AddressField(localParent, ID_LOCAL_ADDRESS, _("Local IP Address"));
    localNetworkText = AddressField(localParent, ID_LOCAL_NETWORK,
                                    _("Local Network Address\neg. Selected Interface IP Address"));
    localNetmaskText =
        AddressField(localParent, ID_NETMASK, _("Local Network Mask\neg. 255.255.255.255"));
    AddGridRow(localGrid, LeftColumn(Label(localParent, _("IP Address"))), localAddressText);
    AddGridRow(localGrid, LeftColumn(Label(localParent, _("Local Address/Network Mask"))),
               AddressPair(localParent, localNetworkText, localNetmaskText));
    localBox->Add(localGrid, 0, wxEXPAND | wxALL, kBorder);
    pageSizer->Add(localBox, 0, wxEXPAND | wxALL, kBorder);

    // Box "Remote Side of the Tunnel".
    auto* remoteBox = new wxStaticBoxSizer(wxVERTICAL, page, _("Remote Side of the Tunnel"));
    wxWindow* remoteParent = remoteBox->GetStaticBox();
    auto* remoteGrid = TwoColumnGrid();
    gatewayText =
        AddressField(remoteParent, ID_GATEWAY, _("VPN Gateway Internet IP or hostname"));
    remoteInternalAddressText =
        AddressField(remoteParent, ID_REMOTE_INTERNAL_ADDRESS,
                     _("VPN Gateway Private IP Address for Monitor the tunnel"));
    const wxString remoteNetworkTip =
        _("Remote Private Address/Network Mask\n192.168.X.X/255.255.255.0\n"
          "172.16.X.X/255.255.0.0\n10.X.X.X/255.0.0.0");
    remoteNetworkText = AddressField(remoteParent, ID_REMOTE_NETWORK, remoteNetworkTip);
    remoteNetmaskText = AddressField(remoteParent, ID_NETMASK, remoteNetworkTip);
    AddGridRow(remoteGrid,
               LeftColumn(Label(remoteParent, _("VPN Gateway ( hosname / ip )"), ID_GATEWAY_LABEL)),
               gatewayText);
    AddGridRow(remoteGrid,
               LeftColumn(Label(remoteParent, _("Remote Internal IP"), ID_REMOTE_INTERNAL_LABEL)),
               remoteInternalAddressText);
    AddGridRow(remoteGrid, LeftColumn(Label(remoteParent, _("Private Address/Network Mask"))),
               AddressPair(remoteParent, remoteNetworkText, remoteNetmaskText));
    remoteBox->Add(remoteGrid, 0, wxEXPAND | wxALL, kBorder);
    pageSizer->Add(remoteBox, 0, wxEXPAND | wxALL, kBorder);

    // Box "IPSec Options".
    auto* optionsBox = new wxStaticBoxSizer(wxVERTICAL, page, _("IPSec Options"));
    wxWindow* optionsParent = optionsBox->GetStaticBox();
    auto* optionsGrid = TwoColumnGrid();

    auto* authRow = new wxBoxSizer(wxHORIZONTAL);
    preSharedKeyRadio = new wxRadioButton(optionsParent, ID_PRE_SHARED_KEY, _("PreSharedKey"),
                                          wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    certificateRadio = new wxRadioButton(optionsParent, ID_CERTIFICATE, _("Certificate"));
    // Pre-shared key starts selected, which matches the authentication field starting masked.
    preSharedKeyRadio->SetValue(true);
    selectCertificateButton = ImageButton(optionsParent, ID_SELECT_CERTIFICATE, "bmp_buscar",
                                          _("Select a certificate"));
    authRow->Add(preSharedKeyRadio, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    authRow->Add(certificateRadio, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    authRow->Add(selectCertificateButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    AddGridRow(optionsGrid, LeftColumn(Label(optionsParent, _("Authentication Method"))), authRow);

    // The field is 250 pixels wide and masked until the update handler says otherwise.
    authenticationField = new AuthenticationField(
        optionsParent, ID_AUTHENTICATION, 250,
        _("Authentication String\neg. PreSharedKey or Certificate String"));
    AddGridRowAfterSpacer(optionsGrid, authenticationField);

    auto* proposalRow = new wxBoxSizer(wxHORIZONTAL);
    // Index 0, "ESP", is selected below, and the constructor then disables the choice.
    const wxString protocols[] = {"ESP", "AH"};
    trafficProtocolChoice = new wxChoice(optionsParent, ID_TRAFFIC_PROTOCOL, wxDefaultPosition,
                                         wxDefaultSize, 2, protocols);
    trafficProtocolChoice->SetSelection(0);
    // Both choices are created with no entries here.
    ikeEncryptionChoice = new wxChoice(optionsParent, ID_IKE_ENCRYPTION);
    ikeIntegrityChoice = new wxChoice(optionsParent, ID_IKE_INTEGRITY);
    pfsCheck = new wxCheckBox(optionsParent, ID_PFS, "PFS");
    pfsCheck->SetToolTip(_("Perfect Forward Secrecy"));
    pfsCheck->SetValue(false);
    proposalRow->Add(trafficProtocolChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    proposalRow->Add(ikeEncryptionChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    proposalRow->Add(ikeIntegrityChoice, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    proposalRow->Add(pfsCheck, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    AddGridRow(optionsGrid, LeftColumn(Label(optionsParent, _("Proto/Encryption/Integrity"))),
               proposalRow);

    auto* durationRow = new wxBoxSizer(wxHORIZONTAL);
    // Defaults of 3500 seconds and 50000 KBytes, matching the unit labels placed after each field.
    ikeDurationText = new wxTextCtrl(optionsParent, ID_IKE_DURATION, "3500");
    ikeDataSizeText = new wxTextCtrl(optionsParent, ID_IKE_DATA_SIZE, "50000");
    durationRow->Add(ikeDurationText, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    durationRow->Add(Label(optionsParent, _("Secs.")), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    durationRow->Add(ikeDataSizeText, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    durationRow->Add(Label(optionsParent, _("KBytes")), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
    AddGridRow(optionsGrid, LeftColumn(Label(optionsParent, _("IKE Duration"))), durationRow);

    connectToggle = new wxToggleButton(optionsParent, ID_CONNECT, _("Connect"));
    connectToggle->SetValue(false);
    // wxALIGN_RIGHT pushes the toggle to the right edge of the field column.
    AddGridRowAfterSpacer(optionsGrid, connectToggle, wxALIGN_RIGHT);

    optionsBox->Add(optionsGrid, 0, wxEXPAND | wxALL, kBorder);
    pageSizer->Add(optionsBox, 0, wxEXPAND | wxALL, kBorder);

    // Each box has its own grid, so columns do not line up across boxes by themselves. Giving
    // every recorded label the width of the widest one does it. If the widest label is 180 pixels,
    // all get a minimum width of 180 and the fields start at the same x in all three boxes.
    int labelWidth = 0;
    for (wxWindow* label : leftColumn) labelWidth = std::max(labelWidth, label->GetBestSize().x);
    for (wxWindow* label : leftColumn) label->SetMinSize(wxSize(labelWidth, -1));

    page->SetSizer(pageSizer);
    return page;
}

wxWindow* mainDialog::CreateOptionsPage(wxNotebook* parent) {
    auto* page = new wxPanel(parent, ID_OPTIONS_PAGE, wxDefaultPosition, wxDefaultSize,
                             wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);
    // Two spacers leave a gap above the first box.
    pageSizer->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);
    pageSizer->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);

    // Box "Monitoring": label, field, unit.
    auto* monitoringBox = new wxStaticBoxSizer(wxVERTICAL, page, _("Monitoring"));
    wxWindow* monitoringParent = monitoringBox->GetStaticBox();
    // Three columns: label, field and unit.
    auto* monitoringGrid = new wxFlexGridSizer(3, 0, 0);
    auto addSetting = [&](const wxString& label, wxWindowID id, const wxString& value,
                          const wxString& unit) {
        auto* field = new wxTextCtrl(monitoringParent, id, value, wxDefaultPosition, wxSize(40, -1));
        monitoringGrid->Add(Label(monitoringParent, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
        monitoringGrid->Add(field, 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
        // With no unit, a zero spacer still fills the third cell. Without it, the next row's label
        // would drop into the third column.
        if (unit.empty()) {
            monitoringGrid->AddSpacer(0);
        } else {
            monitoringGrid->Add(Label(monitoringParent, unit), 0, wxALIGN_CENTER_VERTICAL | wxALL, kBorder);
        }
        return field;
    };
    // Defaults: an echo every 30 seconds, a 10-second time-out and 15 failed attempts.
    echoIntervalText = addSetting(_("Echo Request Interval"), ID_ECHO_INTERVAL, "30", _("Seconds"));
    echoTimeoutText = addSetting(_("Echo Request Time-Out"), ID_ECHO_TIMEOUT, "10", _("Seconds"));
    failedAttemptsText = addSetting(_("Failed Attempts"), ID_FAILED_ATTEMPTS, "15", wxEmptyString);
    monitoringBox->Add(monitoringGrid, 0, wxALL, kBorder);
    pageSizer->Add(monitoringBox, 0, wxEXPAND | wxALL, kBorder);

    // Box "Main".
    constexpr int kMainBorder = 10;
    auto* mainBox = new wxStaticBoxSizer(wxVERTICAL, page, _("Main"));
    wxWindow* mainParent = mainBox->GetStaticBox();
    setMtuCheck = new wxCheckBox(mainParent, ID_SET_MTU,
                                 _("Discover and Set the MTU ( Maximum Transmition Unit )"));
    setMtuCheck->SetValue(false);
    mainBox->Add(setMtuCheck, 0, wxALL, kMainBorder);

    auto* probeRow = new wxBoxSizer(wxHORIZONTAL);
    auto* probeLabel = Label(mainParent, _("Remote Private IP ( to guess MTU )"), ID_MTU_PROBE_LABEL);
    probeLabel->SetToolTip(
        _("Remote Private IP to probe and discover the MTU, if empty the Remote Internal IP on "
          "the IPSec profiles Tab will be used"));
    mtuProbeAddressText = new wxTextCtrl(mainParent, ID_MTU_PROBE_ADDRESS, wxEmptyString,
                                         wxDefaultPosition, wxSize(kAddressWidth, -1));
    resetMtuButton = new wxButton(mainParent, ID_RESET_MTU, _("Reset MTU"));
    resetMtuButton->SetToolTip(
        _("Attempt to remove the MTU key value for the Selected Interface from the registry, "
          "Use with care! "));
    // Only right borders here; the row as a whole gets kMainBorder when it is added to the box.
    probeRow->Add(probeLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kBorder);
    probeRow->Add(mtuProbeAddressText, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kBorder);
    probeRow->Add(resetMtuButton, 0, wxALIGN_CENTER_VERTICAL);
    mainBox->Add(probeRow, 0, wxALL, kMainBorder);

    debugCheck = new wxCheckBox(mainParent, ID_DEBUG, _("Debug Enabled"));
    debugCheck->SetValue(false);
    checkPrerequisitesCheck =
        new wxCheckBox(mainParent, ID_CHECK_PREREQUISITES, _("Check pre-requisites on Start"));
    // Checking prerequisites and iconizing start on; debug and MTU setting start off.
    checkPrerequisitesCheck->SetValue(true);
    iconizeCheck = new wxCheckBox(mainParent, ID_ICONIZE, _("Iconize"));
    iconizeCheck->SetValue(true);
    mainBox->Add(debugCheck, 0, wxALL, kMainBorder);
    mainBox->Add(checkPrerequisitesCheck, 0, wxALL, kMainBorder);
    mainBox->Add(iconizeCheck, 0, wxALL, kMainBorder);
    pageSizer->Add(mainBox, 0, wxEXPAND | wxALL, kBorder);

    page->SetSizer(pageSizer);
    return page;
}

wxWindow* mainDialog::CreateStatusPage(wxNotebook* parent) {
    auto* page = new wxPanel(parent, ID_STATUS_PAGE, wxDefaultPosition, wxDefaultSize,
                             wxTAB_TRAVERSAL);
    auto* pageSizer = new wxBoxSizer(wxVERTICAL);
    // Three spacers leave a gap above the connection box.
    for (int i = 0; i < 3; ++i) pageSizer->Add(Spacer().x, Spacer().y, 0, wxALL, kBorder);

    auto* connectionBox = new wxStaticBoxSizer(wxVERTICAL, page, _("Connection"));
    wxWindow* boxParent = connectionBox->GetStaticBox();
    auto* grid = TwoColumnGrid();
    // Created empty; wide enough for the longest status text so that a new
    // value never needs a new layout.
    auto valueLabel = [&](wxWindowID id) {
        // wxST_NO_AUTORESIZE keeps the label at 200 pixels when its text is set.
        return new wxStaticText(boxParent, id, wxEmptyString, wxDefaultPosition, wxSize(200, -1),
                                wxST_NO_AUTORESIZE);
    };
    // The four value labels start empty and are filled when status changes.
    connectionStatusText = valueLabel(ID_CONNECTION_STATUS);
    mtuValueText = valueLabel(ID_MTU_VALUE);
    echoRepliedText = valueLabel(ID_ECHO_REPLIED);
    echoNotRepliedText = valueLabel(ID_ECHO_NOT_REPLIED);
    AddGridRow(grid, Label(boxParent, _("Connection Status")), connectionStatusText);
    AddGridRow(grid, Label(boxParent, _("Maximun Transmition Unit ( MTU )")), mtuValueText);
    AddGridRow(grid, Label(boxParent, _("ICMP Echo Request Counter ( Responded )")), echoRepliedText);
    AddGridRow(grid, Label(boxParent, _("ICMP Echo Request Counter ( Not Responded )")),
               echoNotRepliedText);
    connectionBox->Add(grid, 0, wxEXPAND | wxALL, kBorder);
    pageSizer->Add(connectionBox, 0, wxEXPAND | wxALL, kBorder);

    page->SetSizer(pageSizer);
    return page;
}

void mainDialog::OnConnectToggled(wxCommandEvent&) {
    // The toggle's state after the click decides the action: pressed connects, released
    // disconnects.
    if (connectToggle->GetValue()) {
        ConnectTunnel();
    } else {
        DisconnectTunnel();
    }
}

void mainDialog::OnInterfaceDataRequested(wxCommandEvent&) {
    // Serves both the interface choice and the obtain-data button.
    FillLocalSideFromAdapter();
}

void mainDialog::OnUpdateAuthentication(wxUpdateUIEvent&) {
    // Runs on each UI update pass. SetMasked returns early when the state is unchanged, so
    // repeated calls neither move the text nor take focus.
    authenticationField->SetMasked(preSharedKeyRadio->GetValue());
}
