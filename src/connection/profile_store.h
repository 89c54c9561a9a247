// The tunnel profiles in the per-user settings file: one group per profile
// under "/vpnconn", the pre-shared key kept there only in protected form,
// and the two root keys of the connection logic ("debug", "lastprofileid").
#pragma once

#include <memory>
#include <vector>

#include <wx/fileconf.h>
#include <wx/string.h>

#include "connection/tunnel_profile.h"

inline constexpr const char* kProfilesGroup = "/vpnconn";
inline constexpr const char* kDebugKey = "debug";
inline constexpr const char* kLastProfileIdKey = "lastprofileid";

// The settings file, opened for one operation. Values come back exactly as
// written: "$NAME" in a key or an address is not taken for a variable.
std::unique_ptr<wxFileConfig> OpenProfileStore();

// Whether the name can be a group of its own under "/vpnconn": not empty,
// no "/" (a group separator) and not "." or ".." (which would lead out of
// the profiles group).
bool IsUsableProfileName(const wxString& name);

// The profile names in the order the store enumerates the groups.
std::vector<wxString> ListProfileNames(wxConfigBase& store);

// Writes the record under its group in the order the file has always held
// the keys. A pre-shared key is written protected for the current user; when
// that cannot be done it is not written at all (a plain key an older file
// held is removed too), *keyProblem says why, and the result is false.
bool WriteTunnelProfile(wxConfigBase& store, const TunnelProfile& profile, wxString* keyProblem);

// Reads the group of that name; missing keys read as empty texts and false.
// A protected key that cannot be recovered (protected by another user, or
// damaged) reads as an empty key and *keyProblem says so; a plain key of an
// older file reads as it is.
TunnelProfile ReadTunnelProfile(wxConfigBase& store, const wxString& name, wxString* keyProblem);

// Removes the profile's group; false when there was none.
bool DeleteTunnelProfile(wxConfigBase& store, const wxString& name);
