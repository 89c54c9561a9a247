// The version and language answers: an emulated Windows identity from the
// machine registry where one is kept, else the real Linux host.
#include "platform/host_identity.h"

#include <strings.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/registry.h"

namespace tavrel::platform {

namespace {

// Registry paths under HKEY_LOCAL_MACHINE. GetVersionEx checks for a version value under the
// first, third and fourth key, in that order, and the first one present decides which emulated
// identity it reports.
constexpr const char* kNtVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kProductOptionsKey = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char* kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kWin32sKey = "SOFTWARE\\Microsoft\\Win32s";
constexpr const char* kLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
// Service pack text longer than this is cut to its first 127 characters before it is parsed or
// stored.
constexpr size_t kCsdVersionLimit = 127;

// language_id_of_locale shifts this left by 10 and ORs in a primary language. English is the
// primary used whenever a locale name is not in the table.
constexpr uint16_t kSublangDefault = 1;
constexpr uint16_t kLangEnglish = 0x09;

// A string value of HKEY_LOCAL_MACHINE (REG_SZ, REG_EXPAND_SZ or
// REG_MULTI_SZ, all names of a multi-string joined by NULs), or nothing
// when the key or value is missing.
std::optional<std::string> read_machine_text(const char* key_path, const char* value_name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
    uint32_t type = REG_NONE;
    uint32_t size = 0;
    std::optional<std::string> text;
    // This first query passes a null buffer, so it only asks for the size. A value of any type
    // other than the three string kinds is treated like a missing value.
    if (RegQueryValueEx(key, value_name, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
        // The buffer is sized from the first query. The second call reports how many bytes it
        // actually wrote, and resize keeps only those.
        std::string data(size, '\0');
        if (RegQueryValueEx(key, value_name, &type, reinterpret_cast<uint8_t*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            data.resize(size);
            while (!data.empty() && data.back() == '\0') data.pop_back();
            text = std::move(data);
        }
    }
    // Once the open has succeeded, the key is closed on every path, including when the value is
    // missing or has another type.
    RegCloseKey(key);
    return text;
}

// A single string: the text before the first NUL.
std::optional<std::string> read_machine_string(const char* key_path, const char* value_name) {
    std::optional<std::string> text = read_machine_text(key_path, value_name);
    // strlen stops at the first NUL, so the multi-string "4.0\0x" reads as "4.0".
    if (text) text->resize(std::strlen(text->c_str()));
    return text;
}

// Decimal number at text[*at]; advances *at. False when there is none.
bool parse_number(const std::string& text, size_t* at, uint32_t* number) {
    const size_t start = *at;
    uint64_t value = 0;
    // At most nine digits are read, which always fits in uint32_t; "123456789" gives 123456789.
    while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])) && *at - start < 9) {
        value = value * 10 + static_cast<uint64_t>(text[*at] - '0');
        ++*at;
    }
    // Fails when no digit was read, or when a tenth digit follows. So "1234567890" is rejected,
    // not truncated.
    if (*at == start || (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at])))) return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// "major.minor" or "major.minor.build" (build optional), nothing else.
bool parse_version(const std::string& text, uint32_t* major, uint32_t* minor, uint32_t* build) {
    size_t at = 0;
    // The major number must be followed by a dot, so "10" alone fails.
    if (!parse_number(text, &at, major) || at >= text.size() || text[at] != '.') return false;
    ++at;
    if (!parse_number(text, &at, minor)) return false;
    // Two parts end here: "4.0" succeeds and build is left untouched.
    if (at == text.size()) return true;
    // A third part is allowed only when the caller passes build. The NT and Win32s readers pass
    // nullptr, so "5.1.2600" is unreadable for them.
    if (build == nullptr || text[at] != '.') return false;
    ++at;
    // Nothing may follow the build: "4.10.1998" passes, while "4.10.1998 A" fails.
    return parse_number(text, &at, build) && at == text.size();
}

// "Service Pack 4" -> 4.0, "Service Pack 6.1" -> 6.1, "Service Pack 1a" -> 1.0.
void service_pack_numbers(const std::string& csd, uint16_t* major, uint16_t* minor) {
    *major = 0;
    *minor = 0;
    static const std::string kPrefix = "Service Pack ";
    // The prefix is compared without regard to case, and something must follow it. "Service Pack "
    // alone gives 0.0.
    if (csd.size() <= kPrefix.size() || strncasecmp(csd.c_str(), kPrefix.c_str(), kPrefix.size()) != 0) return;
    size_t at = kPrefix.size();
    uint32_t number = 0;
    // Reading stops at the first non-digit. In "Service Pack 1a" the 'a' is not a dot, so the
    // result is 1.0.
    if (!parse_number(csd, &at, &number) || number > 0xffff) return;
    *major = static_cast<uint16_t>(number);
    if (at < csd.size() && csd[at] == '.') {
        ++at;
        // A bad or oversized minor leaves minor at 0 while the major stays set.
        if (parse_number(csd, &at, &number) && number <= 0xffff) *minor = static_cast<uint16_t>(number);
    }
}

uint8_t product_type_from_text(const std::string& text) {
    // Any other text, including the empty string from a missing value, gives product type 0.
    if (strcasecmp(text.c_str(), "WinNT") == 0) return VER_NT_WORKSTATION;
    if (strcasecmp(text.c_str(), "LanmanNT") == 0) return VER_NT_DOMAIN_CONTROLLER;
    if (strcasecmp(text.c_str(), "ServerNT") == 0) return VER_NT_SERVER;
    return 0;
}

uint16_t suite_mask_from_names(const std::string& names) {
    static const struct {
        const char* name;
        uint16_t bit;
    } kSuites[] = {
        {"Small Business", VER_SUITE_SMALLBUSINESS},
        {"Enterprise", VER_SUITE_ENTERPRISE},
        {"BackOffice", VER_SUITE_BACKOFFICE},
        {"CommunicationServer", VER_SUITE_COMMUNICATIONS},
        {"Terminal Server", VER_SUITE_TERMINAL},
        {"Small Business(Restricted)", VER_SUITE_SMALLBUSINESS_RESTRICTED},
        {"EmbeddedNT", VER_SUITE_EMBEDDEDNT},
        {"DataCenter", VER_SUITE_DATACENTER},
        {"Personal", VER_SUITE_PERSONAL},
        {"Blade", VER_SUITE_BLADE},
    };
    uint16_t mask = 0;
    size_t start = 0;
    // Using <= means the last name, which has no NUL after it, is still checked. Empty input makes
    // one pass over an empty name and yields 0.
    while (start <= names.size()) {
        size_t end = names.find('\0', start);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        for (const auto& suite : kSuites) {
            // Names match without regard to case, and unknown names add no bit.
            if (strcasecmp(name.c_str(), suite.name) == 0) mask |= suite.bit;
        }
        // After the final name, end equals names.size(), so start becomes size+1 and the loop
        // ends.
        start = end + 1;
    }
    return mask;
}

// NT 5.0 and later answer the extended structure, NT 4.0 from service pack 6.
bool nt_answers_extended(uint32_t major, uint16_t service_pack_major) {
    // For example, 4.0 with service pack 5 gives false, while 4.0 with service pack 6, or any 5.x,
    // gives true.
    return major >= 5 || (major == 4 && service_pack_major >= 6);
}

// none means this source's version value is absent, so the next source is tried. unreadable ends
// GetVersionEx with failure. answered means info was filled.
enum class identity_source { none, answered, unreadable };

identity_source emulated_nt_version(os_version_info* info) {
    // A missing CurrentVersion means there is no emulated NT. One that is present but malformed
    // fails the whole query.
    const std::optional<std::string> version = read_machine_string(kNtVersionKey, "CurrentVersion");
    if (!version) return identity_source::none;
    uint32_t major = 0, minor = 0;
    if (!parse_version(*version, &major, &minor, nullptr)) return identity_source::unreadable;
    uint32_t build = 0;
    // A missing or non-numeric build number becomes 0 rather than a failure. Text after the digits
    // is ignored, so "1381abc" gives 1381.
    if (const auto text = read_machine_string(kNtVersionKey, "CurrentBuildNumber")) {
        size_t at = 0;
        if (!parse_number(*text, &at, &build)) build = 0;
    }
    std::string csd = read_machine_string(kNtVersionKey, "CSDVersion").value_or("");
    if (csd.size() > kCsdVersionLimit) csd.resize(kCsdVersionLimit);
    uint16_t sp_major = 0, sp_minor = 0;
    service_pack_numbers(csd, &sp_major, &sp_minor);

    // The size field set by the caller decides whether the extended fields are written.
    const bool extended = info->dwOSVersionInfoSize == kOsVersionInfoExSize;
    // This check runs before any field is written, so a refused extended request leaves info
    // untouched.
    if (extended && !nt_answers_extended(major, sp_major)) return identity_source::unreadable;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion = csd;
    if (extended) {
        info->wServicePackMajor = sp_major;
        info->wServicePackMinor = sp_minor;
        // Missing ProductType or ProductSuite values give 0. The suite is read as the whole
        // multi-string, so each NUL-separated name counts.
        info->wProductType = product_type_from_text(read_machine_string(kProductOptionsKey, "ProductType").value_or(""));
        info->wSuiteMask = suite_mask_from_names(read_machine_text(kProductOptionsKey, "ProductSuite").value_or(""));
    }
    return identity_source::answered;
}

identity_source emulated_9x_version(os_version_info* info) {
    const std::optional<std::string> version = read_machine_string(kWindowsVersionKey, "VersionNumber");
    if (!version) return identity_source::none;
    uint32_t major = 0, minor = 0, build = 0;
    if (!parse_version(*version, &major, &minor, &build)) return identity_source::unreadable;
    // This identity answers only the basic structure size. An extended request is unreadable here
    // and is not passed on to the next source.
    if (info->dwOSVersionInfoSize != kOsVersionInfoSize) return identity_source::unreadable;
    // SubVersionNumber is stored as it is and is never parsed into service pack numbers.
    std::string csd = read_machine_string(kWindowsVersionKey, "SubVersionNumber").value_or("");
    if (csd.size() > kCsdVersionLimit) csd.resize(kCsdVersionLimit);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    info->szCSDVersion = csd;
    return identity_source::answered;
}

identity_source emulated_win32s_version(os_version_info* info) {
    const std::optional<std::string> version = read_machine_string(kWin32sKey, "Version");
    if (!version) return identity_source::none;
    uint32_t major = 0, minor = 0;
    if (!parse_version(*version, &major, &minor, nullptr)) return identity_source::unreadable;
    // Like the 9x identity, Win32s refuses the extended size instead of deferring to the next
    // source.
    if (info->dwOSVersionInfoSize != kOsVersionInfoSize) return identity_source::unreadable;
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = 0;
    info->dwPlatformId = VER_PLATFORM_WIN32s;
    info->szCSDVersion.clear();
    return identity_source::answered;
}

bool linux_version(os_version_info* info) {
    utsname names {};
    if (uname(&names) != 0) return false;
    // "6.1.0-18-amd64" -> 6, 1, 0.
    const std::string release = names.release;
    size_t at = 0;
    uint32_t major = 0, minor = 0, build = 0;
    // The release must begin with a digit or the call fails.
    if (!parse_number(release, &at, &major)) return false;
    if (at < release.size() && release[at] == '.') {
        ++at;
        // Minor and build are optional: "6.1" gives build 0, and "6.1.0-18-amd64" stops at the
        // dash. A failed parse leaves that part at 0.
        if (parse_number(release, &at, &minor) && at < release.size() && release[at] == '.') {
            ++at;
            if (!parse_number(release, &at, &build)) build = 0;
        }
    }
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = VER_PLATFORM_LINUX;
    info->szCSDVersion.clear();
    // The extended fields are zeroed so that values already in the caller's structure do not
    // survive.
    if (info->dwOSVersionInfoSize == kOsVersionInfoExSize) {
        info->wServicePackMajor = 0;
        info->wServicePackMinor = 0;
        info->wSuiteMask = 0;
        info->wProductType = 0;
    }
    return true;
}

// Primary language identifiers of the languages a locale name may start with.
uint16_t primary_language_of(const std::string& locale_name) {
    static const struct {
        const char* code;
        uint16_t primary;
    } kLanguages[] = {
        {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
        {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c}, {"he", 0x0d}, {"hu", 0x0e},
        {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14},
        {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1a}, {"sk", 0x1b},
        {"sq", 0x1c}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f}, {"id", 0x21}, {"uk", 0x22}, {"sl", 0x24},
        {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"vi", 0x2a}, {"eu", 0x2d}, {"gl", 0x56},
    };
    // Takes the leading letters in lowercase: "es_ES.UTF-8" gives "es", and "POSIX" gives "posix",
    // which is not in the table.
    std::string code;
    for (char c : locale_name) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& language : kLanguages) {
        if (code == language.code) return language.primary;
    }
    // "C", "POSIX" and anything unknown: English, the program's own language.
    return kLangEnglish;
}

// LANG= of a locale settings file ("LANG=es_ES.UTF-8", quotes allowed).
std::optional<std::string> lang_setting(const char* path) {
    // A file that cannot be opened reads as no lines and gives nullopt, so the caller tries the
    // next source.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that start exactly with LANG= count; lines beginning "export LANG=" or with
        // leading spaces are skipped.
        if (line.compare(0, 5, "LANG=") != 0) continue;
        std::string value = line.substr(5);
        // One pair of matching quotes is removed, so "'de_DE.UTF-8'" gives de_DE.UTF-8. An empty
        // value such as LANG="" is passed over and later lines are still read.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::string system_locale_name() {
    // Sources are tried in this order: the two files, then the LANG environment variable, then
    // "C".
    for (const char* path : {"/etc/locale.conf", "/etc/default/locale"}) {
        if (auto value = lang_setting(path)) return *value;
    }
    // An empty LANG counts as unset.
    if (const char* lang = std::getenv("LANG"); lang && *lang) return lang;
    return "C";
}

std::optional<uint16_t> emulated_language() {
    const std::optional<std::string> text = read_machine_string(kLanguageKey, "Default");
    // Default must be one to four hex digits, for example "0407" giving 0x0407. Anything else
    // makes GetSystemDefaultLangID fall back to the host locale.
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    uint16_t id = 0;
    for (char c : *text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // Four hex digits at most, so the value always fits in 16 bits.
        id = static_cast<uint16_t>(id * 16 + (std::isdigit(static_cast<unsigned char>(c))
                                                  ? c - '0'
                                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10));
    }
    return id;
}

}  // namespace

bool GetVersionEx(os_version_info* info) {
    // Only the two known structure sizes are accepted. Any other size fails before any source is
    // read.
    if (info == nullptr ||
        (info->dwOSVersionInfoSize != kOsVersionInfoSize && info->dwOSVersionInfoSize != kOsVersionInfoExSize))
        return false;
    // The first source whose version value exists decides the result, even when it then fails.
    for (auto emulated : {emulated_nt_version, emulated_9x_version, emulated_win32s_version}) {
        switch (emulated(info)) {
        case identity_source::answered: return true;
        case identity_source::unreadable: return false;
        case identity_source::none: break;
        }
    }
    // Reached only when none of the three registry version values exist.
    return linux_version(info);
}

uint16_t GetSystemDefaultLangID() {
    if (const std::optional<uint16_t> id = emulated_language()) return *id;
    return language_id_of_locale(system_locale_name());
}

uint16_t language_id_of_locale(const std::string& locale_name) {
    // For example, "es_ES.UTF-8" gives primary 0x0a, and 1<<10|0x0a is 0x040a. An unknown locale
    // gives 0x0409.
    return static_cast<uint16_t>(kSublangDefault << 10 | primary_language_of(locale_name));
}

std::string host_platform_description() {
    os_version_info info;
    // The basic size is enough here because only the base fields are read.
    info.dwOSVersionInfoSize = kOsVersionInfoSize;
    if (!GetVersionEx(&info)) return "unknown system";
    // The real host is described from uname directly, so release suffixes such as "-18-amd64" are
    // kept.
    if (info.dwPlatformId == VER_PLATFORM_LINUX) {
        utsname names {};
        if (uname(&names) != 0) return "Linux";
        return std::string(names.sysname) + " " + names.release + " " + names.machine;
    }
    // Any identity that is neither NT nor 9x gets the Win32s wording.
    const char* family = info.dwPlatformId == VER_PLATFORM_WIN32_NT        ? "Windows NT "
                         : info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? "Windows "
                                                                           : "Win32s on Windows ";
    std::string text = family + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
    // NT 4.0 build 1381 with "Service Pack 6" gives "Windows NT 4.0 build 1381 Service Pack 6". A
    // build of 0, as Win32s always has, is left out.
    if (info.dwBuildNumber != 0) text += " build " + std::to_string(info.dwBuildNumber);
    if (!info.szCSDVersion.empty()) text += " " + info.szCSDVersion;
    return text;
}

}  // namespace tavrel::platform
