#include "window_driving.h"

#include <fstream>

#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"

namespace windowdriving {

void FillTunnel(mainDialog* w, const TunnelFields& fields, const wxString& key) {
    w->localAddressText->ChangeValue(fields.localAddress);
    w->localNetworkText->ChangeValue(fields.localAddress);
    w->localNetmaskText->ChangeValue("255.255.255.255");
    w->gatewayText->ChangeValue(fields.gateway);
    w->remoteInternalAddressText->ChangeValue(fields.remoteInternalAddress);
    w->remoteNetworkText->ChangeValue(fields.remoteNetwork);
    w->remoteNetmaskText->ChangeValue(fields.remoteNetmask);
    // The pre-shared key radio is selected before the key is written, so the field holds a key and
    // not a certificate name.
    w->preSharedKeyRadio->SetValue(true);
    w->authenticationField->SetValue(key);
}

void PressConnect(mainDialog* w, bool pressed) {
    // The toggle's value is set before the event is sent, so the control and the event's int
    // agree; ProcessWindowEvent runs the handler at once rather than queuing it.
    w->connectToggle->SetValue(pressed);
    wxCommandEvent event(wxEVT_TOGGLEBUTTON, w->connectToggle->GetId());
    event.SetEventObject(w->connectToggle);
    event.SetInt(pressed ? 1 : 0);
    w->connectToggle->ProcessWindowEvent(event);
}

// Twelve bytes give 24 hex digits: each byte adds its high nibble, then its low one, so byte 0xa7
// adds "a7".
std::string RunKey(const std::string& prefix) {
    unsigned char bytes[12] = {};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string key = prefix;
    for (unsigned char b : bytes) key += {kHex[b >> 4], kHex[b & 15]};
    return key;
}

}  // namespace windowdriving
