// The main window: a three-page notebook holding the working copy of one
// tunnel profile, the Connect toggle, the options and the status, plus the
// log window and the notification-area icon it owns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <wx/dialog.h>
#include <wx/string.h>

class AuthenticationField;
class MonitorLink;
class MyTaskBarIcon;
class chkconnThread;
class wxBitmapButton;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxLogWindow;
class wxNotebook;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;
class wxToggleButton;

// Caption, system menu, close box, minimise box, resizable border and tab
// traversal; no maximise box.
inline constexpr long kMainWindowStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX |
                                         wxMINIMIZE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL;

class mainDialog : public wxDialog {
public:
    mainDialog(wxWindow* parent, wxWindowID id, const wxString& title,
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
               long style = kMainWindowStyle);
    ~mainDialog() override;

    // --- Log output ----------------------------------------------------------
    // One message-level entry, written literally ("%" signs stay as typed).
    // Callable from any thread: entries from other threads are appended on
    // the GUI thread in the order they were written.
    void LogLine(const wxString& text);
    // The same at error level.
    void LogErrorLine(const wxString& text);
    void ShowLogWindow();
    void HideLogWindow();

    // --- Operations of the connection logic ----------------------------------
    // Profiles: IKE choices, adapters, profile list, removal of a policy left
    // behind by an earlier run, profile fields.
    void InitialiseWindowState();
    bool RefreshProfileList();
    bool SaveProfile(const wxString& name);
    bool LoadProfile(const wxString& name);
    void ResetProfileFields();
    void RemoveLeftoverPolicy();
    // Host checks at the end of construction.
    void StartupChecks();
    bool DetectHostOs();
    // Tunnel start and stop.
    void ConnectTunnel();
    void DisconnectTunnel();
    // The connection monitor. StartMonitor runs a new chkconnThread on this
    // window (logging "Can't create thread!!" when the thread cannot be
    // made). StopMonitor asks a running monitor to stop and returns once it
    // has ended; meanwhile the requests it queued here (log lines, the tray
    // icon, an open MTU question) are still carried out.
    void StartMonitor();
    void StopMonitor();
    // Network interfaces.
    void ListAdapters();
    bool FillLocalSideFromAdapter();

    // --- Event handlers (static event table) ---------------------------------
    void OnCloseWindow(wxCloseEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnProfileChosen(wxCommandEvent& event);
    void OnSaveProfile(wxCommandEvent& event);
    void OnNewProfile(wxCommandEvent& event);
    void OnDeleteProfile(wxCommandEvent& event);
    void OnInterfaceDataRequested(wxCommandEvent& event);
    void OnSelectCertificate(wxCommandEvent& event);
    void OnConnectToggled(wxCommandEvent& event);
    void OnResetMtu(wxCommandEvent& event);
    void OnUpdateAuthentication(wxUpdateUIEvent& event);

    // --- Controls (owned by the window) --------------------------------------
    wxNotebook* notebook = nullptr;
    // Page "IPSec Profiles".
    wxChoice* profileChoice = nullptr;
    wxTextCtrl* newProfileNameText = nullptr;
    wxBitmapButton* saveProfileButton = nullptr;
    wxBitmapButton* newProfileButton = nullptr;
    wxBitmapButton* deleteProfileButton = nullptr;
    wxChoice* interfaceChoice = nullptr;
    wxBitmapButton* obtainInterfaceDataButton = nullptr;
    wxCheckBox* defaultConnectionCheck = nullptr;
    wxTextCtrl* localAddressText = nullptr;
    wxTextCtrl* localNetworkText = nullptr;
    wxTextCtrl* localNetmaskText = nullptr;
    wxTextCtrl* gatewayText = nullptr;
    wxTextCtrl* remoteInternalAddressText = nullptr;
    wxTextCtrl* remoteNetworkText = nullptr;
    wxTextCtrl* remoteNetmaskText = nullptr;
    wxRadioButton* preSharedKeyRadio = nullptr;
    wxRadioButton* certificateRadio = nullptr;
    wxBitmapButton* selectCertificateButton = nullptr;
    // Masked while "PreSharedKey" is on, plain while "Certificate" is on.
    AuthenticationField* authenticationField = nullptr;
    wxChoice* trafficProtocolChoice = nullptr;
    wxChoice* ikeEncryptionChoice = nullptr;
    wxChoice* ikeIntegrityChoice = nullptr;
    wxCheckBox* pfsCheck = nullptr;
    wxTextCtrl* ikeDurationText = nullptr;
    wxTextCtrl* ikeDataSizeText = nullptr;
    wxToggleButton* connectToggle = nullptr;
    // Page "Other Options".
    wxTextCtrl* echoIntervalText = nullptr;
    wxTextCtrl* echoTimeoutText = nullptr;
    wxTextCtrl* failedAttemptsText = nullptr;
    wxCheckBox* setMtuCheck = nullptr;
    wxTextCtrl* mtuProbeAddressText = nullptr;
    wxButton* resetMtuButton = nullptr;
    wxCheckBox* debugCheck = nullptr;
    wxCheckBox* checkPrerequisitesCheck = nullptr;
    wxCheckBox* iconizeCheck = nullptr;
    // Page "Status".
    wxStaticText* connectionStatusText = nullptr;
    wxStaticText* mtuValueText = nullptr;
    wxStaticText* echoRepliedText = nullptr;
    wxStaticText* echoNotRepliedText = nullptr;

    // --- Owned objects --------------------------------------------------------
    MyTaskBarIcon* taskBarIcon = nullptr;
    wxLogWindow* logWindow = nullptr;
    chkconnThread* monitorThread = nullptr;
    // What the GUI thread and the running monitor share besides the atomics
    // below: the settings copy, the thread's liveness, the queued requests.
    std::shared_ptr<MonitorLink> monitorLink;

    // --- Window state ---------------------------------------------------------
    // Shared with the monitor thread; one writer each (the idle handler also
    // clears restartRequested).
    std::atomic<bool> monitorRunning{false};
    std::atomic<bool> tunnelUp{false};
    std::atomic<bool> restartRequested{false};
    std::atomic<int> mtuValue{0};
    // Echo replies and failures of the current monitor (Status page), reset
    // when a monitor starts.
    std::atomic<unsigned> echoReplies{0};
    std::atomic<unsigned> echoFailures{0};
    // Set while the user wants the window to stay up (the Restore item).
    std::atomic<bool> windowRequested{false};
    // GUI thread only. gatewayAddress is written before a monitor starts and
    // left alone while it runs.
    wxString gatewayAddress;
    bool policyRegistered = false;
    bool policyActive = false;
    wxString registeredPolicyId;
    wxString lastPolicyId;
    int osCode = 0;
    int editionCode = 0;
    std::uint16_t systemLanguage = 0;

private:
    void CreateControls();
    wxWindow* CreateProfilesPage(wxNotebook* parent);
    wxWindow* CreateOptionsPage(wxNotebook* parent);
    wxWindow* CreateStatusPage(wxNotebook* parent);
    void CreateLogWindow();
    void DestroyLogWindow();

    wxDECLARE_EVENT_TABLE();
};
