// The per-user settings file. Every operation opens it, works on it and
// closes it again; pending changes reach the disk when the object goes away.
#pragma once

#include <memory>

#include <wx/fileconf.h>

// Opens the settings file named after the application (the executable's
// name unless the application set another), with no vendor name, the default
// local and global file names, and both the per-user and the machine-wide
// file in use (the per-user file overrides and is the only one written).
std::unique_ptr<wxFileConfig> OpenSettingsFile();
