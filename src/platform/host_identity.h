// What the host checks ask the system about itself: the version query
// (GetVersionExA with the plain or the extended structure) and the system
// default language (GetSystemDefaultLangID). The product type text and the
// hotfix keys are read from the machine registry directly (registry.h).
//
// Emulated Windows identity. Where the machine registry holds the values a
// Windows host keeps about itself, the answers come from them, so that any
// Windows version, edition and language can be stood up on a test machine:
//
//   NT family (tried first), under HKEY_LOCAL_MACHINE:
//     "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
//        "CurrentVersion"      REG_SZ "major.minor" ("5.1"); its presence
//                              makes the host an NT host
//        "CurrentBuildNumber"  REG_SZ decimal build ("2600"), 0 when missing
//        "CSDVersion"          REG_SZ service pack text ("Service Pack 1");
//                              the service pack numbers are read from it
//                              ("Service Pack 4" -> 4.0, "Service Pack 6.1" -> 6.1)
//     "SYSTEM\\CurrentControlSet\\Control\\ProductOptions"
//        "ProductType"         REG_SZ "WinNT" (workstation), "LanmanNT"
//                              (domain controller) or "ServerNT" (server)
//        "ProductSuite"        REG_MULTI_SZ (or REG_SZ) suite names: "Small
//                              Business", "Enterprise", "BackOffice",
//                              "CommunicationServer", "Terminal Server",
//                              "Small Business(Restricted)", "EmbeddedNT",
//                              "DataCenter", "Personal", "Blade", ...
//     The extended structure is answered for NT 5.0 and later, and for NT 4.0
//     with service pack 6 or later, as Windows does; earlier NT hosts answer
//     the plain structure only.
//   Windows 95/98/Me (when there is no NT identity):
//     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"
//        "VersionNumber"       REG_SZ "major.minor.build" ("4.10.2222")
//        "SubVersionNumber"    REG_SZ service pack text (" A " on 98 SE)
//     These answer the plain structure only.
//   Win32s (our own choice, as Windows 3.x kept no such values):
//     "SOFTWARE\\Microsoft\\Win32s"
//        "Version"             REG_SZ "major.minor" of the Windows underneath
//   Language (any host, our own choice of the value Windows keeps it in):
//     "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language"
//        "Default"             REG_SZ the language identifier in hexadecimal
//                              ("0409" English, "0c0a" Spanish)
//
// Without an emulated identity the answers describe the real host: platform
// VER_PLATFORM_LINUX with the kernel's release numbers (uname), which no
// Windows rule matches, and the language of the system locale
// (/etc/locale.conf or /etc/default/locale, else the environment's LANG).
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::platform {

// Platform identifiers (dwPlatformId); VER_PLATFORM_LINUX is our own.
constexpr uint32_t VER_PLATFORM_WIN32s = 0;
constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
constexpr uint32_t VER_PLATFORM_LINUX = 0x4c4e5800;

// Product types (wProductType).
constexpr uint8_t VER_NT_WORKSTATION = 1;
constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
constexpr uint8_t VER_NT_SERVER = 3;

// Suite bits (wSuiteMask).
constexpr uint16_t VER_SUITE_SMALLBUSINESS = 0x0001;
constexpr uint16_t VER_SUITE_ENTERPRISE = 0x0002;
constexpr uint16_t VER_SUITE_BACKOFFICE = 0x0004;
constexpr uint16_t VER_SUITE_COMMUNICATIONS = 0x0008;
constexpr uint16_t VER_SUITE_TERMINAL = 0x0010;
constexpr uint16_t VER_SUITE_SMALLBUSINESS_RESTRICTED = 0x0020;
constexpr uint16_t VER_SUITE_EMBEDDEDNT = 0x0040;
constexpr uint16_t VER_SUITE_DATACENTER = 0x0080;
constexpr uint16_t VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr uint16_t VER_SUITE_PERSONAL = 0x0200;
constexpr uint16_t VER_SUITE_BLADE = 0x0400;

// Sizes of the two structures (dwOSVersionInfoSize).
constexpr uint32_t kOsVersionInfoSize = 148;
constexpr uint32_t kOsVersionInfoExSize = 156;

// OSVERSIONINFOEXA. The last four fields belong to the extended structure and
// are left alone by a plain query.
struct os_version_info {
    uint32_t dwOSVersionInfoSize = kOsVersionInfoExSize;
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformId = 0;
    std::string szCSDVersion;  // at most 127 characters
    uint16_t wServicePackMajor = 0;
    uint16_t wServicePackMinor = 0;
    uint16_t wSuiteMask = 0;
    uint8_t wProductType = 0;
};

// Fills *info as the structure size in info->dwOSVersionInfoSize asks.
// False for a size other than the two above, for the extended structure on
// a host that does not answer it, and when the version cannot be read (an
// emulated version that is not "number.number").
bool GetVersionEx(os_version_info* info);

// The system default language identifier (primary language in the low ten
// bits: 9 English, 10 Spanish).
uint16_t GetSystemDefaultLangID();

// The language identifier of a locale name ("es_ES.UTF-8" -> 0x040a);
// English for "C", "POSIX" and languages it does not know.
uint16_t language_id_of_locale(const std::string& locale_name);

// One line naming the host for a log ("Windows NT 5.1 build 2600 Service
// Pack 1", "Linux 6.1.0-18-amd64 x86_64").
std::string host_platform_description();

}  // namespace tavrel::platform
