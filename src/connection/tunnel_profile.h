// One named tunnel profile as the settings file keeps it: one field per
// settings key, named after the key. The main window's controls hold the
// working copy; this record only carries a profile between them and the file.
#pragma once

#include <wx/string.h>

// Values of authtype.
inline constexpr const char* kAuthTypePreSharedKey = "psk";
inline constexpr const char* kAuthTypeCertificate = "cert";

struct TunnelProfile {
    wxString name;
    // Adapter name of the local interface.
    wxString leftiface;
    // Gateway (host name or dotted address), remote network and mask, and
    // the gateway's private address that the monitor probes.
    wxString rightipaddr;
    wxString rightnetwork;
    wxString rightnetmask;
    wxString rightintipaddr;
    // "psk" or "cert"; auth is the pre-shared key or the certificate name.
    wxString authtype;
    wxString auth;
    // Selected item texts of the three proposal choices.
    wxString trafficproto;
    wxString ikeenc;
    wxString ikeintegrity;
    bool pfs = false;
    // Decimal seconds and kilobytes, as typed.
    wxString rekeytime;
    wxString rekeydatasize;
    bool setmtu = false;
    // Decimal seconds, seconds and count, as typed.
    wxString moninterval;
    wxString montimeout;
    wxString monfailcnt;
    // MTU probe address; stored only when non-empty.
    wxString mtuip;
};
