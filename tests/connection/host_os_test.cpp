// Host identification against emulated Windows identities in the real
// machine registry (a fresh machine root for every case), and the real
// Linux host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connection/host_os.h"
#include "platform/host_identity.h"
#include "platform/registry.h"
#include "support/temp_machine_root.h"

namespace {

using namespace tavrel::connection;
using namespace tavrel::platform;

// The keys the emulated identity is written under, together with kProductOptionsKey and
// kHotfixQ818043Key from the included headers.
constexpr const char* kNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* k9xKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kWin32sKey = "SOFTWARE\\Microsoft\\Win32s";
constexpr const char* kLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";

// Installer paths DetectHostOs must return, separated by backslashes; the English XP installer is
// in winxp_sp1, while the Spanish one and the installer for other languages are in win2k_sp4.
constexpr const char* kW2kEnglish = "extras\\win2k_sp4\\Q818043_W2K_SP5_x86_EN.EXE";
constexpr const char* kW2kSpanish = "extras\\win2k_sp4\\Q818043_W2K_SP5_x86_ES.EXE";
constexpr const char* kXpEnglish = "extras\\winxp_sp1\\WindowsXP-KB818043-x86-ENU.exe";
constexpr const char* kXpSpanish = "extras\\win2k_sp4\\WindowsXP-KB818043-x86-ESN.exe";
// The English XP installer in win2k_sp4; XpHomeSp1French expects it.
constexpr const char* kXpOther = "extras\\win2k_sp4\\WindowsXP-KB818043-x86-ENU.exe";

// Creates or opens the key under HKEY_LOCAL_MACHINE and stores the bytes exactly as given, so
// callers add any NUL terminators themselves; if the key cannot be made, the ASSERT returns before
// the write and fails the case.
void set_value(const char* keyPath, const char* name, uint32_t type, const std::string& bytes) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A REG_SZ as Windows writes it, with its terminating NUL.
void set_text(const char* keyPath, const char* name, const std::string& text) {
    // "5.1" is stored as four bytes, the last one NUL.
    set_value(keyPath, name, REG_SZ, text + std::string(1, '\0'));
}

// Makes a key with no values; only its presence matters, as for the hotfix key.
void create_key(const char* keyPath) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, keyPath, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// One emulated identity and the DetectHostOs result it must give. Null fields are not written;
// language defaults to "0409". The expected fields default to an English host with nothing
// identified, no flags, no prerequisite and an empty installer path.
struct HostCase {
    const char* name;
    // NT identity.
    const char* ntVersion = nullptr;
    const char* csd = nullptr;
    const char* productType = nullptr;
    std::vector<std::string> suites = {};
    // 95/98/Me identity.
    const char* versionNumber = nullptr;
    const char* subVersion = nullptr;
    // Win32s identity.
    const char* win32sVersion = nullptr;
    // Any host.
    const char* language = "0409";
    bool hotfixInstalled = false;
    // Passed to DetectHostOs; with false the cases expect prerequisite None and no installer even
    // when a service pack is missing.
    bool checkPrerequisites = true;
    // Expected.
    bool determined = true;
    int os = kNotIdentified;
    int edition = kNotIdentified;
    // The cases expect only the primary part of the written value: "0407" gives 7, "040c" gives
    // 12, and both "0c0a" and "040A" give kLanguageSpanish.
    uint16_t systemLanguage = kLanguageEnglish;
    bool notSupported = false;
    bool notTested = false;
    Prerequisite prerequisite = Prerequisite::None;
    const char* installer = "";
};

// Prints a case by name in googletest output.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

// googletest builds a new fixture for each case, so every case writes into a root of its own.
class HostOsTest : public testing::TestWithParam<HostCase> {
protected:
    void SetUp() override {
        const HostCase& c = GetParam();
        if (c.ntVersion) {
            set_text(kNtKey, "CurrentVersion", c.ntVersion);
            // Written alongside every NT version; PlainQueryLeavesTheExtendedFieldsAlone shows
            // this value comes back as dwBuildNumber.
            set_text(kNtKey, "CurrentBuildNumber", "2600");
            // CSDVersion is written only together with an NT version.
            if (c.csd) set_text(kNtKey, "CSDVersion", c.csd);
        }
        if (c.productType) set_text(kProductOptionsKey, "ProductType", c.productType);
        // ProductSuite is a REG_MULTI_SZ: each name is NUL-terminated, then one more NUL ends the
        // list, so {"Enterprise", "DataCenter"} becomes "Enterprise\0DataCenter\0\0".
        if (!c.suites.empty()) {
            std::string names;
            for (const std::string& suite : c.suites) names += suite + std::string(1, '\0');
            set_value(kProductOptionsKey, "ProductSuite", REG_MULTI_SZ, names + std::string(1, '\0'));
        }
        if (c.versionNumber) set_text(k9xKey, "VersionNumber", c.versionNumber);
        if (c.subVersion) set_text(k9xKey, "SubVersionNumber", c.subVersion);
        if (c.win32sVersion) set_text(kWin32sKey, "Version", c.win32sVersion);
        if (c.language) set_text(kLanguageKey, "Default", c.language);
        // The key's presence marks the hotfix as installed; W2kProSp4WithHotfix and
        // XpProSp1WithHotfix then expect no prerequisite.
        if (c.hotfixInstalled) create_key(kHotfixQ818043Key);
    }

    // As a member, the root is constructed with the fixture, before SetUp writes any value.
    tavrel::testing::temp_machine_root root;
};

TEST_P(HostOsTest, CodesMessagesAndInstallerFollowTheTables) {
    const HostCase& c = GetParam();
    // One call returns the whole result, and every field is compared, so a case fails on any
    // difference.
    const HostCheckResult result = DetectHostOs(c.checkPrerequisites);
    EXPECT_EQ(result.determined, c.determined);
    EXPECT_EQ(result.osCode, c.os);
    EXPECT_EQ(result.editionCode, c.edition);
    EXPECT_EQ(result.systemLanguage, c.systemLanguage);
    EXPECT_EQ(result.notSupported, c.notSupported);
    EXPECT_EQ(result.notTested, c.notTested);
    EXPECT_EQ(result.prerequisite, c.prerequisite);
    EXPECT_EQ(result.installerPath, c.installer);
    // Compared with IdentificationText of the expected codes, so the wording itself is checked
    // only in TextNamesVersionAndEditionOfTheWindowsHosts.
    EXPECT_EQ(result.identification, IdentificationText(c.os, c.edition));
}

// A present hotfix key, service pack 5 on 2000, service pack 2 on XP, or checks turned off each
// leave prerequisite None. Only the 2000 Professional and XP rows expect a prerequisite; the
// server rows expect only notTested. Unreadable versions and NT 4.0 without a ProductType expect
// determined false. Language changes only the installer: Spanish for "0c0a" and "040A", and the
// English file of that family for the rest.
const HostCase kHosts[] = {
    // Windows 2000 Professional: service pack 4 and the hotfix, by language.
    {.name = "W2kProSp3", .ntVersion = "5.0", .csd = "Service Pack 3", .productType = "WinNT",
     .os = kOsWindows2000, .edition = kEditionProfessional, .prerequisite = Prerequisite::Windows2000ServicePack4},
    {.name = "W2kProSp4English", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "WinNT",
     .os = kOsWindows2000, .edition = kEditionProfessional, .prerequisite = Prerequisite::HotfixQ818043,
     .installer = kW2kEnglish},
    {.name = "W2kProSp4Spanish", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "WinNT",
     .language = "0c0a", .os = kOsWindows2000, .edition = kEditionProfessional, .systemLanguage = kLanguageSpanish,
     .prerequisite = Prerequisite::HotfixQ818043, .installer = kW2kSpanish},
    {.name = "W2kProSp4SpanishTraditionalSort", .ntVersion = "5.0", .csd = "Service Pack 4",
     .productType = "WinNT", .language = "040A", .os = kOsWindows2000, .edition = kEditionProfessional,
     .systemLanguage = kLanguageSpanish, .prerequisite = Prerequisite::HotfixQ818043, .installer = kW2kSpanish},
    {.name = "W2kProSp4German", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "WinNT",
     .language = "0407", .os = kOsWindows2000, .edition = kEditionProfessional, .systemLanguage = 7,
     .prerequisite = Prerequisite::HotfixQ818043, .installer = kW2kEnglish},
    {.name = "W2kProSp4WithHotfix", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "WinNT",
     .hotfixInstalled = true, .os = kOsWindows2000, .edition = kEditionProfessional},
    {.name = "W2kProSp5", .ntVersion = "5.0", .csd = "Service Pack 5", .productType = "WinNT",
     .os = kOsWindows2000, .edition = kEditionProfessional},
    {.name = "W2kProSp3ChecksOff", .ntVersion = "5.0", .csd = "Service Pack 3", .productType = "WinNT",
     .checkPrerequisites = false, .os = kOsWindows2000, .edition = kEditionProfessional},
    // Windows 2000 servers: not tested, no prerequisite check.
    {.name = "W2kServer", .ntVersion = "5.0", .csd = "Service Pack 3", .productType = "ServerNT",
     .os = kOsWindows2000, .edition = kEditionServer, .notTested = true},
    {.name = "W2kDomainController", .ntVersion = "5.0", .csd = "Service Pack 4", .productType = "LanmanNT",
     .os = kOsWindows2000, .edition = kEditionServer, .notTested = true},
    {.name = "W2kAdvancedServer", .ntVersion = "5.0", .productType = "ServerNT", .suites = {"Enterprise"},
     .os = kOsWindows2000, .edition = kEditionAdvancedServer, .notTested = true},
    {.name = "W2kDataCenter", .ntVersion = "5.0", .productType = "ServerNT", .suites = {"Enterprise", "DataCenter"},
     .os = kOsWindows2000, .edition = kEditionDataCenter, .notTested = true},
    // Windows XP: service pack 2, or the hotfix on service pack 1.
    {.name = "XpHomeSp0", .ntVersion = "5.1", .productType = "WinNT", .suites = {"Personal"}, .os = kOsWindowsXp,
     .edition = kEditionHome, .prerequisite = Prerequisite::WindowsXpServicePack2},
    {.name = "XpProSp1English", .ntVersion = "5.1", .csd = "Service Pack 1", .productType = "WinNT",
     .os = kOsWindowsXp, .edition = kEditionProfessional, .prerequisite = Prerequisite::HotfixQ818043,
     .installer = kXpEnglish},
    {.name = "XpProSp1aSpanish", .ntVersion = "5.1", .csd = "Service Pack 1a", .productType = "WinNT",
     .language = "0c0a", .os = kOsWindowsXp, .edition = kEditionProfessional, .systemLanguage = kLanguageSpanish,
     .prerequisite = Prerequisite::HotfixQ818043, .installer = kXpSpanish},
    {.name = "XpHomeSp1French", .ntVersion = "5.1", .csd = "Service Pack 1", .productType = "WinNT",
     .suites = {"Personal"}, .language = "040c", .os = kOsWindowsXp, .edition = kEditionHome, .systemLanguage = 12,
     .prerequisite = Prerequisite::HotfixQ818043, .installer = kXpOther},
    {.name = "XpProSp1WithHotfix", .ntVersion = "5.1", .csd = "Service Pack 1", .productType = "WinNT",
     .hotfixInstalled = true, .os = kOsWindowsXp, .edition = kEditionProfessional},
    {.name = "XpProSp2", .ntVersion = "5.1", .csd = "Service Pack 2", .productType = "WinNT", .os = kOsWindowsXp,
     .edition = kEditionProfessional},
    {.name = "XpProSp1ChecksOff", .ntVersion = "5.1", .csd = "Service Pack 1", .productType = "WinNT",
     .checkPrerequisites = false, .os = kOsWindowsXp, .edition = kEditionProfessional},
    // Server 2003 editions: never tested.
    {.name = "Server2003Standard", .ntVersion = "5.2", .productType = "ServerNT", .os = kOsServer2003,
     .edition = kEditionStandard, .notTested = true},
    {.name = "Server2003Enterprise", .ntVersion = "5.2", .productType = "ServerNT", .suites = {"Enterprise"},
     .os = kOsServer2003, .edition = kEditionEnterprise, .notTested = true},
    {.name = "Server2003DataCenter", .ntVersion = "5.2", .productType = "ServerNT",
     .suites = {"Enterprise", "DataCenter"}, .os = kOsServer2003, .edition = kEditionDataCenter, .notTested = true},
    {.name = "Server2003Web", .ntVersion = "5.2", .productType = "ServerNT", .suites = {"Blade"},
     .os = kOsServer2003, .edition = kEditionWeb, .notTested = true},
    {.name = "Server2003BladeWithTerminalServer", .ntVersion = "5.2", .productType = "ServerNT",
     .suites = {"Blade", "Terminal Server"}, .os = kOsServer2003, .edition = kEditionStandard, .notTested = true},
    // NT 4.0: not supported; the edition from the extended answer (service
    // pack 6) or from the product type text (earlier service packs).
    {.name = "Nt4Sp6Workstation", .ntVersion = "4.0", .csd = "Service Pack 6", .productType = "WinNT",
     .os = kOsNt4OrEarlier, .edition = kEditionWorkstation, .notSupported = true, .notTested = true},
    {.name = "Nt4Sp6EnterpriseServer", .ntVersion = "4.0", .csd = "Service Pack 6", .productType = "ServerNT",
     .suites = {"Enterprise"}, .os = kOsNt4OrEarlier, .edition = kEditionEnterprise, .notSupported = true,
     .notTested = true},
    {.name = "Nt4Sp5TextWinNt", .ntVersion = "4.0", .csd = "Service Pack 5", .productType = "winnt",
     .os = kOsNt4OrEarlier, .edition = kEditionWorkstation, .notSupported = true, .notTested = true},
    {.name = "Nt4Sp5TextLanmanNt", .ntVersion = "4.0", .csd = "Service Pack 5", .productType = "LanmanNT",
     .os = kOsNt4OrEarlier, .edition = kEditionServer, .notSupported = true, .notTested = true},
    {.name = "Nt4Sp3TextServerNt", .ntVersion = "4.0", .csd = "Service Pack 3", .productType = "ServerNT",
     .os = kOsNt4OrEarlier, .edition = kEditionAdvancedServer, .notSupported = true, .notTested = true},
    {.name = "Nt351TextUnknown", .ntVersion = "3.51", .productType = "Terminal", .os = kOsNt4OrEarlier,
     .notSupported = true, .notTested = true},
    {.name = "Nt4Sp3WithoutProductType", .ntVersion = "4.0", .csd = "Service Pack 3", .determined = false,
     .os = kOsNt4OrEarlier},
    // Newer NT versions: not identified, the edition still filled in.
    {.name = "Nt6Workstation", .ntVersion = "6.0", .productType = "WinNT", .edition = kEditionProfessional},
    {.name = "Nt6Server", .ntVersion = "6.1", .productType = "ServerNT", .suites = {"Enterprise"},
     .edition = kEditionEnterprise, .notTested = true},
    // 95, 98, Me: not supported, not tested, no edition.
    {.name = "Windows95", .versionNumber = "4.00.950", .subVersion = "", .os = kOsWindows95, .notSupported = true,
     .notTested = true},
    {.name = "Windows95A", .versionNumber = "4.00.950", .subVersion = " A", .os = kOsWindows95,
     .notSupported = true, .notTested = true},
    {.name = "Windows95Osr2B", .versionNumber = "4.00.1111", .subVersion = " B", .os = kOsWindows95Osr2,
     .notSupported = true, .notTested = true},
    {.name = "Windows95Osr2C", .versionNumber = "4.00.1212", .subVersion = " C", .os = kOsWindows95Osr2,
     .notSupported = true, .notTested = true},
    {.name = "Windows98", .versionNumber = "4.10.1998", .subVersion = "", .os = kOsWindows98, .notSupported = true,
     .notTested = true},
    {.name = "Windows98SecondEdition", .versionNumber = "4.10.2222", .subVersion = " A ",
     .os = kOsWindows98SecondEdition, .notSupported = true, .notTested = true},
    {.name = "WindowsMe", .versionNumber = "4.90.3000", .os = kOsWindowsMe, .notSupported = true,
     .notTested = true},
    {.name = "Win32s", .win32sVersion = "3.10", .os = kOsWin32s, .notSupported = true},
    // Versions that cannot be read.
    {.name = "NtVersionDamaged", .ntVersion = "5.x", .productType = "WinNT", .determined = false},
    {.name = "NineXVersionDamaged", .versionNumber = "four", .determined = false},
    // The Linux host itself: no row matches, nothing to show.
    {.name = "LinuxHostEnglish"},
    {.name = "LinuxHostSpanishLanguageValue", .language = "0C0A", .systemLanguage = kLanguageSpanish},
};

// Each case runs under its own name; the Linux rows set only the language, which still reaches
// systemLanguage ("0C0A" gives kLanguageSpanish) while no OS is identified.
INSTANTIATE_TEST_SUITE_P(EmulatedHosts, HostOsTest, testing::ValuesIn(kHosts),
                         [](const testing::TestParamInfo<HostCase>& info) { return info.param.name; });

// Every text starts with the tool's banner and a blank line. A known Windows version adds a tab,
// "Sistema Operativo Windows" and its name with a trailing space; a known edition adds its name
// and "Edition ". kOsNt4OrEarlier adds no version text, so its row shows only the edition, and
// with both codes kNotIdentified only the banner remains.
TEST(HostOsIdentification, TextNamesVersionAndEditionOfTheWindowsHosts) {
    const struct {
        int os;
        int edition;
        const char* text;
    } cases[] = {
        {kOsWindowsXp, kEditionProfessional,
         "\tTavrel VPN Tool V 1.0.0\n\n\tSistema Operativo Windows XP Professional Edition "},
        {kOsWindows2000, kEditionAdvancedServer,
         "\tTavrel VPN Tool V 1.0.0\n\n\tSistema Operativo Windows 2000 Advanced Server Edition "},
        {kOsServer2003, kEditionWeb, "\tTavrel VPN Tool V 1.0.0\n\n\tSistema Operativo Windows 2003 Web Edition "},
        {kOsNt4OrEarlier, kEditionWorkstation, "\tTavrel VPN Tool V 1.0.0\n\nWorkStation Edition "},
        {kNotIdentified, kEditionHome, "\tTavrel VPN Tool V 1.0.0\n\nHome Edition "},
        {kOsWindowsXp, kNotIdentified, "\tTavrel VPN Tool V 1.0.0\n\n\tSistema Operativo Windows XP "},
        {kNotIdentified, kNotIdentified, "\tTavrel VPN Tool V 1.0.0\n\n"},
    };
    // The message names the pair of codes that failed.
    for (const auto& c : cases) EXPECT_EQ(IdentificationText(c.os, c.edition), c.text) << c.os << "/" << c.edition;
}

TEST(HostOsLinux, RealHostIsReportedAndMatchesNoRow) {
    // This test has no fixture, so it makes its own root.
    tavrel::testing::temp_machine_root root;
    os_version_info info;
    ASSERT_TRUE(GetVersionEx(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_LINUX);
    EXPECT_GE(info.dwMajorVersion, 2u);

    // The Linux host counts as determined but matches no row, so nothing is flagged or required.
    const HostCheckResult result = DetectHostOs(true);
    EXPECT_TRUE(result.determined);
    EXPECT_EQ(result.osCode, kNotIdentified);
    EXPECT_EQ(result.editionCode, kNotIdentified);
    EXPECT_FALSE(result.notSupported);
    EXPECT_FALSE(result.notTested);
    EXPECT_EQ(result.prerequisite, Prerequisite::None);
    // rfind from position 0 tests that the description starts with "Linux ".
    EXPECT_EQ(result.hostDescription.rfind("Linux ", 0), 0u) << result.hostDescription;
}

TEST(HostIdentity, LocaleNamesGiveTheirLanguage) {
    const struct {
        const char* locale;
        uint16_t id;
    } cases[] = {{"es_ES.UTF-8", 0x040a}, {"es", 0x040a},       {"en_GB", 0x0409}, {"de_DE@euro", 0x0407},
                 {"pt_BR.UTF-8", 0x0416}, {"C", 0x0409},       {"C.UTF-8", 0x0409}, {"POSIX", 0x0409},
                 {"", 0x0409},            {"xx_YY", 0x0409}};
    // Encoding and modifier suffixes do not change the result: "de_DE@euro" gives 0x0407, and
    // "es_ES.UTF-8" and "es" both give 0x040a. "C", "POSIX", the empty name and an unknown
    // language all give 0x0409.
    for (const auto& c : cases) EXPECT_EQ(language_id_of_locale(c.locale), c.id) << c.locale;
}

TEST(HostIdentity, VersionQueryRefusesUnknownStructureSizes) {
    tavrel::testing::temp_machine_root root;
    os_version_info info;
    // A size of 100 is refused, and so is a null pointer.
    info.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionEx(&info));
    EXPECT_FALSE(GetVersionEx(nullptr));
}

TEST(HostIdentity, PlainQueryLeavesTheExtendedFieldsAlone) {
    tavrel::testing::temp_machine_root root;
    // The root is made first so these writes land in this test's own root.
    set_text(kNtKey, "CurrentVersion", "5.1");
    set_text(kNtKey, "CurrentBuildNumber", "2600");
    set_text(kNtKey, "CSDVersion", "Service Pack 2");
    set_text(kProductOptionsKey, "ProductType", "WinNT");

    os_version_info info;
    // With the plain size, version, build and CSD text are filled from the registry, while the 77
    // put in wServicePackMajor survives and wProductType reads 0.
    info.dwOSVersionInfoSize = kOsVersionInfoSize;
    info.wServicePackMajor = 77;
    ASSERT_TRUE(GetVersionEx(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 2600u);
    EXPECT_EQ(info.szCSDVersion, "Service Pack 2");
    EXPECT_EQ(info.wServicePackMajor, 77);
    EXPECT_EQ(info.wProductType, 0);

    // The same structure with the extended size gets service pack 2 from "Service Pack 2" and the
    // workstation type from "WinNT".
    info.dwOSVersionInfoSize = kOsVersionInfoExSize;
    ASSERT_TRUE(GetVersionEx(&info));
    EXPECT_EQ(info.wServicePackMajor, 2);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    // The description joins the NT version, the build number and the CSD text.
    EXPECT_EQ(host_platform_description(), "Windows NT 5.1 build 2600 Service Pack 2");
}

}  // namespace
