/*
 * Works out which Windows version and edition the host reports, whether it is unsupported or
 * untested, and which service pack or hotfix it lacks, all without showing anything. DetectHostOs
 * queries the version, preferring the extended answer. It passes that to os_code_of for the
 * version code and the untested flag, then to edition_of, or to the registry product type text
 * when only the plain answer came. Every return goes through finished, so the identification text
 * always matches the codes reached so far. HotfixInstallerPath and RunHotfixInstaller serve the
 * caller once it has asked the user.
 */
#include "connection/host_os.h"

#include <strings.h>

#include <cstring>

#include "platform/host_identity.h"
#include "platform/registry.h"

namespace tavrel::connection {

using namespace tavrel::platform;

namespace {

// Keeps the low ten bits of the system language identifier, its primary language; the caller
// compares this with kLanguageEnglish and kLanguageSpanish.
constexpr uint16_t kPrimaryLanguageMask = 0x3ff;
constexpr uint32_t kProductTypeBufferSize = 80;

bool is_version(const os_version_info& info, uint32_t major, uint32_t minor) {
    return info.dwMajorVersion == major && info.dwMinorVersion == minor;
}

// The second letter of the service pack text tells the 95 and 98 releases apart.
char second_letter(const std::string& csd) { return csd.size() >= 2 ? csd[1] : '\0'; }

// osCode from the platform and version, and whether the host is outside what
// this tool was tested on.
int os_code_of(const os_version_info& info, bool extendedWorked, bool* notTested) {
    // Server product types are flagged untested before the version is looked at, so a 5.0 server
    // gets kOsWindows2000 and notTested together.
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32_NT:
        if (extendedWorked &&
            (info.wProductType == VER_NT_DOMAIN_CONTROLLER || info.wProductType == VER_NT_SERVER))
            *notTested = true;
        // Any NT version that matches no case here, for example 6.0, falls through to
        // kNotIdentified and keeps whatever notTested the product type set.
        if (is_version(info, 5, 2)) {
            *notTested = true;
            return kOsServer2003;
        }
        if (is_version(info, 5, 0)) return kOsWindows2000;
        if (info.dwMajorVersion <= 4) {
            *notTested = true;
            return kOsNt4OrEarlier;
        }
        if (is_version(info, 5, 1)) return kOsWindowsXp;
        return kNotIdentified;
    case VER_PLATFORM_WIN32_WINDOWS:
        *notTested = true;
        if (is_version(info, 4, 90)) return kOsWindowsMe;
        // The second character of the service pack text decides: " A" gives 98 Second Edition; "
        // B" or " C" on 4.0 gives 95 OSR2. Text shorter than two characters compares as '\0' and
        // picks the plain release.
        if (is_version(info, 4, 10)) return second_letter(info.szCSDVersion) == 'A' ? kOsWindows98SecondEdition
                                                                                   : kOsWindows98;
        if (is_version(info, 4, 0)) {
            const char letter = second_letter(info.szCSDVersion);
            return letter == 'B' || letter == 'C' ? kOsWindows95Osr2 : kOsWindows95;
        }
        return kNotIdentified;
    case VER_PLATFORM_WIN32s:
        return kOsWin32s;
    default:
        return kNotIdentified;
    }
}

// editionCode from the product type and suite mask of the extended answer.
int edition_of(const os_version_info& info) {
    const uint16_t suite = info.wSuiteMask;
    const bool v50 = is_version(info, 5, 0);
    const bool v52 = is_version(info, 5, 2);
    if (info.wProductType == VER_NT_WORKSTATION) {
        if (info.dwMajorVersion == 4) return kEditionWorkstation;
        return (suite & VER_SUITE_PERSONAL) != 0 ? kEditionHome : kEditionProfessional;
    }
    if (info.wProductType != VER_NT_SERVER && info.wProductType != VER_NT_DOMAIN_CONTROLLER)
        return kNotIdentified;
    if (v52) {
        if ((suite & VER_SUITE_DATACENTER) != 0) return kEditionDataCenter;
        if ((suite & VER_SUITE_ENTERPRISE) != 0) return kEditionEnterprise;
        // This is an exact comparison, not a bit test: a 5.2 server is Web only when the blade bit
        // is the only suite bit set.
        if (suite == VER_SUITE_BLADE) return kEditionWeb;
        return kEditionStandard;
    }
    if (v50) {
        if ((suite & VER_SUITE_DATACENTER) != 0) return kEditionDataCenter;
        if ((suite & VER_SUITE_ENTERPRISE) != 0) return kEditionAdvancedServer;
        return kEditionServer;
    }
    // NT 4 and other server versions only tell Enterprise apart from plain Server.
    return (suite & VER_SUITE_ENTERPRISE) != 0 ? kEditionEnterprise : kEditionServer;
}

// The product type text ("WinNT", "LanmanNT", "ServerNT") for hosts that do
// not answer the extended version query. False when the key does not open,
// the value cannot be read or is longer than the buffer.
bool read_product_type_text(std::string* text) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductOptionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // The buffer is zeroed, and strnlen stops at the reported size. A value stored with or without
    // its terminating NUL therefore gives the same text, for example "ServerNT".
    char buffer[kProductTypeBufferSize] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = REG_NONE;
    const win32_error read = RegQueryValueEx(key, "ProductType", &type, reinterpret_cast<uint8_t*>(buffer), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return false;
    *text = std::string(buffer, strnlen(buffer, size));
    return true;
}

// The hotfix counts as installed only if its key opens; any failure to open it, for whatever
// reason, reads as missing.
bool hotfix_installed(const char* keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Also used on the early failure returns. If the product type read fails after the version was
// found, osCode is already set, so the identification still names the Windows version while
// determined is false.
HostCheckResult finished(HostCheckResult result, bool determined) {
    result.determined = determined;
    result.identification = IdentificationText(result.osCode, result.editionCode);
    return result;
}

}  // namespace

HostCheckResult DetectHostOs(bool checkPrerequisites) {
    HostCheckResult result;
    result.hostDescription = host_platform_description();

    // 1. Not identified yet; the primary language of the system.
    result.osCode = kNotIdentified;
    result.editionCode = kNotIdentified;
    result.systemLanguage = static_cast<uint16_t>(GetSystemDefaultLangID() & kPrimaryLanguageMask);

    // 2. The extended version answer, else the plain one.
    os_version_info info;
    info.dwOSVersionInfoSize = kOsVersionInfoExSize;
    const bool extendedWorked = GetVersionEx(&info);
    // The struct is cleared and its size field set to the plain size before retrying, so the
    // second query starts from zeroed fields. Only a failure of both queries ends identification.
    if (!extendedWorked) {
        info = os_version_info{};
        info.dwOSVersionInfoSize = kOsVersionInfoSize;
        if (!GetVersionEx(&info)) return finished(result, false);
    }

    // 3. Version code and the not-tested flag.
    bool notTested = false;
    result.osCode = os_code_of(info, extendedWorked, &notTested);

    // 4. Edition, NT only: from the extended answer, else from the product type text.
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        if (extendedWorked) {
            result.editionCode = edition_of(info);
        } else {
            std::string productType;
            if (!read_product_type_text(&productType)) return finished(result, false);
            // Product type text is compared case-insensitively; any other text leaves editionCode
            // at kNotIdentified.
            if (strcasecmp(productType.c_str(), "WINNT") == 0) result.editionCode = kEditionWorkstation;
            if (strcasecmp(productType.c_str(), "LANMANNT") == 0) result.editionCode = kEditionServer;
            if (strcasecmp(productType.c_str(), "SERVERNT") == 0) result.editionCode = kEditionAdvancedServer;
        }
    }

    // 5. Versions this tool does not support.
    result.notSupported =
        result.osCode == kOsNt4OrEarlier || (result.osCode >= kOsWindowsMe && result.osCode <= kOsWin32s);

    // 6. Versions it was not tested on.
    result.notTested = notTested;

    // 7. Service pack and hotfix for a tunnel through a firewall or router.
    if (checkPrerequisites) {
        // Only Windows 2000 Professional is checked. Service pack 3 gives the service pack
        // message; service pack 4 without the hotfix key gives the hotfix question; service pack 5
        // or later needs nothing.
        if (result.osCode == kOsWindows2000 && result.editionCode == kEditionProfessional) {
            if (info.wServicePackMajor < 4) {
                result.prerequisite = Prerequisite::Windows2000ServicePack4;
            } else if (info.wServicePackMajor == 4 && !hotfix_installed(kHotfixQ818043Key)) {
                result.prerequisite = Prerequisite::HotfixQ818043;
                result.installerPath = HotfixInstallerPath(result.osCode, result.systemLanguage);
            }
        } else if (result.osCode == kOsWindowsXp) {
            // On XP, service pack 1 without the hotfix asks for the hotfix, service pack 0 asks
            // for service pack 2, and service pack 2 or later asks for nothing.
            if (info.wServicePackMajor == 1 && !hotfix_installed(kHotfixQ818043Key)) {
                result.prerequisite = Prerequisite::HotfixQ818043;
                result.installerPath = HotfixInstallerPath(result.osCode, result.systemLanguage);
            } else if (info.wServicePackMajor == 0) {
                result.prerequisite = Prerequisite::WindowsXpServicePack2;
            }
        }
    }

    // 8. Identified.
    return finished(result, true);
}

std::string IdentificationText(int osCode, int editionCode) {
    std::string text = "\tTavrel VPN Tool V 1.0.0\n\n";
    switch (osCode) {
    case kOsServer2003: text += "\tSistema Operativo Windows 2003 "; break;
    case kOsWindows2000: text += "\tSistema Operativo Windows 2000 "; break;
    case kOsWindowsXp: text += "\tSistema Operativo Windows XP "; break;
    default: break;
    }
    static const char* const kEditions[] = {
        "WorkStation Edition ", "Server Edition ", "Advanced Server Edition ",
        "DataCenter Edition ",  "Enterprise Edition ", "Web Edition ",
        "Standard Edition ",    "Home Edition ",       "Professional Edition ",
    };
    // The edition texts are listed in code order, so code 40027 (kEditionHome) minus 40020 picks
    // index 7, "Home Edition ". kNotIdentified (40100) is out of range and adds nothing.
    if (editionCode >= kEditionWorkstation && editionCode <= kEditionProfessional)
        text += kEditions[editionCode - kEditionWorkstation];
    return text;
}

// Only the exact primary language codes count. Any language other than Spanish gets the English
// Windows 2000 installer.
std::string HotfixInstallerPath(int osCode, uint16_t systemLanguage) {
    const bool spanish = systemLanguage == kLanguageSpanish;
    const bool english = systemLanguage == kLanguageEnglish;
    if (osCode == kOsWindows2000) {
        return spanish ? "extras\\win2k_sp4\\Q818043_W2K_SP5_x86_ES.EXE" : "extras\\win2k_sp4\\Q818043_W2K_SP5_x86_EN.EXE";
    }
    if (osCode == kOsWindowsXp) {
        if (english) return "extras\\winxp_sp1\\WindowsXP-KB818043-x86-ENU.exe";
        return spanish ? "extras\\win2k_sp4\\WindowsXP-KB818043-x86-ESN.exe"
                       : "extras\\win2k_sp4\\WindowsXP-KB818043-x86-ENU.exe";
    }
    return {};
}

// Backslashes become slashes, and a relative path is joined to the program folder. For example,
// "extras\winxp_sp1\X.exe" with the folder "/opt/t" runs "/opt/t/extras/winxp_sp1/X.exe". A path
// starting with '/', or an empty folder, is used as it stands.
platform::spawn_outcome RunHotfixInstaller(const std::string& installerPath, const std::string& programFolder) {
    std::string path = installerPath;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (!path.empty() && path.front() != '/' && !programFolder.empty()) path = programFolder + "/" + path;
    return platform::run_program_and_wait(path);
}

}  // namespace tavrel::connection
