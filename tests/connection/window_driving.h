// Driving the real main window from a program of its own (the crash driver,
// the demo, the Connect benchmark): a tunnel typed into the profile page and
// the Connect toggle pressed the way a click presses it.
#pragma once

#include <string>

#include <wx/string.h>

class mainDialog;

namespace windowdriving {

// The fields of a tunnel with a host address on our side (local network =
// local address, mask 255.255.255.255) and a pre-shared key.
struct TunnelFields {
    const char* localAddress;
    const char* gateway;
    const char* remoteInternalAddress;
    const char* remoteNetwork;
    const char* remoteNetmask;
};

// Types the tunnel into the profile page and chooses the pre-shared key.
void FillTunnel(mainDialog* w, const TunnelFields& fields, const wxString& key);

// Sets the Connect toggle and sends its event (Connect or Disconnect).
void PressConnect(mainDialog* w, bool pressed);

// A key for this run only: `prefix` and 24 random hex digits.
std::string RunKey(const std::string& prefix);

}  // namespace windowdriving
