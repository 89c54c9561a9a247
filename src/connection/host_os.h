// Identification of the host at start: which Windows version and edition it
// is, whether this tool supports it, and which service pack or hotfix it
// lacks for a tunnel through a firewall or router. The main window shows the
// boxes and runs the installer; everything it decides on comes from here.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process_spawn.h"

namespace tavrel::connection {

// osCode
inline constexpr int kOsServer2003 = 40000;
inline constexpr int kOsWindows2000 = 40001;
inline constexpr int kOsNt4OrEarlier = 40002;
inline constexpr int kOsWindowsXp = 40003;
inline constexpr int kOsWindowsMe = 40004;
inline constexpr int kOsWindows98 = 40005;
inline constexpr int kOsWindows98SecondEdition = 40006;
inline constexpr int kOsWindows95 = 40007;
inline constexpr int kOsWindows95Osr2 = 40008;
inline constexpr int kOsWin32s = 40009;
// osCode and editionCode before (or without) identification.
inline constexpr int kNotIdentified = 40100;

// editionCode
inline constexpr int kEditionWorkstation = 40020;
inline constexpr int kEditionServer = 40021;
inline constexpr int kEditionAdvancedServer = 40022;
inline constexpr int kEditionDataCenter = 40023;
inline constexpr int kEditionEnterprise = 40024;
inline constexpr int kEditionWeb = 40025;
inline constexpr int kEditionStandard = 40026;
inline constexpr int kEditionHome = 40027;
inline constexpr int kEditionProfessional = 40028;

// Primary languages of systemLanguage.
inline constexpr uint16_t kLanguageEnglish = 9;
inline constexpr uint16_t kLanguageSpanish = 10;

// The hotfix's key under HKEY_LOCAL_MACHINE; it opens once the hotfix is in.
inline constexpr const char* kHotfixQ818043Key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q818043";
inline constexpr const char* kProductOptionsKey = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";

// Texts of the boxes (English message identifiers; all but the caption pass
// through the UI translation) and of the log line.
inline constexpr const char* kNotSupportedMessage = "This version of windows its not supported by this utility";
inline constexpr const char* kNotTestedMessage =
    "This utility has not been tested under this OS type and version, The use of this utility its not recomended";
inline constexpr const char* kWindows2000ServicePack4Message =
    "If this PC its behind a firewall or router you need to install the Service Pack 4 for Windows 2000 "
    "Professional and the HotFix Q818043 to be able to establish the vpn tunnel";
inline constexpr const char* kWindowsXpServicePack2Message =
    "If this PC its behind a firewall or router you need to install the Service Pack 2 for Windows XP to be able "
    "to establish the vpn tunnel.\n\n Tavrel IPSec Tool can try to install automatically for you?";
inline constexpr const char* kHotfixQuestion =
    "If this PC its behind a firewall or router you need to install the HotFix Q818043 to be able to establish the "
    "vpn tunnel.\n\n Tavrel IPSec Tool can try to install automatically for you?";
inline constexpr const char* kCheckingPrerequisitesCaption = "Checking Prerequisites";
inline constexpr const char* kCantGuessOsLine = "Can't guess the OS Type and Version...\n";

// What the prerequisite check asks the window to show.
enum class Prerequisite {
    None,
    // Box kWindows2000ServicePack4Message.
    Windows2000ServicePack4,
    // Box kWindowsXpServicePack2Message (caption, warning icon, no installer).
    WindowsXpServicePack2,
    // Question kHotfixQuestion; on Yes run installerPath.
    HotfixQ818043,
};

struct HostCheckResult {
    // False when the version could not be determined: nothing is to be shown
    // then but the log line kCantGuessOsLine.
    bool determined = false;
    int osCode = kNotIdentified;
    int editionCode = kNotIdentified;
    uint16_t systemLanguage = 0;
    // Show kNotSupportedMessage, then end the program.
    bool notSupported = false;
    // Show kNotTestedMessage.
    bool notTested = false;
    Prerequisite prerequisite = Prerequisite::None;
    // The hotfix installer, as the installer table names it.
    std::string installerPath;
    // The identification text of osCode and editionCode.
    std::string identification;
    // The host as the system names it, for a log line.
    std::string hostDescription;
};

// Identifies the host and decides the messages; checkPrerequisites is the
// "Check pre-requisites on Start" option. Reads the system version, the
// default language and the machine registry; shows and changes nothing.
HostCheckResult DetectHostOs(bool checkPrerequisites);

// "\tTavrel VPN Tool V 1.0.0\n\n" followed by the version and edition names.
std::string IdentificationText(int osCode, int editionCode);

// The hotfix installer for Windows 2000 (kOsWindows2000) or XP (kOsWindowsXp)
// in the given primary language; "" for other hosts.
std::string HotfixInstallerPath(int osCode, uint16_t systemLanguage);

// Runs an installer of the table and waits for it. The path is relative to
// the folder of the program (its "extras" folder), with backslashes as
// separators; it is never given to a shell.
platform::spawn_outcome RunHotfixInstaller(const std::string& installerPath,
                                           const std::string& programFolder = platform::program_folder());

}  // namespace tavrel::connection
