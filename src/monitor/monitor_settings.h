// The values the connection monitor reads from the main window's controls,
// as one copy, and the parsing of its numeric fields.
#pragma once

#include <cstdint>
#include <string>

// Taken on the GUI thread; the monitor works on copies.
struct MonitorSettings {
    std::string profileName;      // the selected profile
    std::string monitorAddress;   // "rightintipaddr"
    std::string gatewayText;      // "rightipaddr"
    std::string mtuProbeAddress;  // "mtuip"
    std::string adapterName;      // "leftiface", the selected interface
    bool setMtu = false;          // "setmtu"
    bool debug = false;           // "Debug Enabled"
    std::string failLimitText;    // "monfailcnt"
    std::string echoTimeoutText;  // "montimeout", seconds
    std::string intervalText;     // "moninterval", seconds
    // The gateway's dotted address as the connection resolved it; fixed
    // while a monitor runs.
    std::string connectedGateway;
};

// The leading base-10 number of text (after blanks, with an optional sign),
// or 0 when there is none; values beyond 32 bits are held at the limits.
int32_t leadingNumber(const std::string& text);
