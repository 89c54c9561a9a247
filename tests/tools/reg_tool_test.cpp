// tavrel-reg run as a real process on a registry in a temporary machine root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipsec2k/ipsec_decode.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/registry.h"

extern char** environ;

namespace tavrel::platform {
namespace {

// `status` stays -1 when the tool could not be spawned or did not exit normally.
struct tool_result {
    int status = -1;
    std::string out;
    std::string err;
};

// The bytes of a literal, inner zeros included, without the final one.
template <size_t N>
std::string lit(const char (&text)[N]) {
    // `N` counts the literal's final NUL, so lit("a\0b") has N = 4 and gives the three bytes a,
    // NUL, b.
    return std::string(text, N - 1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Two lowercase digits per byte: "\x0a\xff" gives "0aff".
std::string hex(const std::string& data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Every key and value below a key, one line each, in enumeration order.
void dump(HKEY root, const std::string& path, std::vector<std::string>* lines) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        lines->push_back("missing " + path);
        return;
    }
    lines->push_back("[" + path + "]");
    std::string name, data;
    uint32_t type = 0;
    // One line per value: quoted name, numeric type, hex of the data. Comparing these lines checks
    // data and types byte for byte.
    for (uint32_t i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i) {
        lines->push_back("  \"" + name + "\" " + std::to_string(type) + " " + hex(data));
    }
    std::vector<std::string> subkeys;
    for (uint32_t i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) subkeys.push_back(name);
    RegCloseKey(key);
    // Subkey names are gathered and the key closed before recursing, so only one key is open at a
    // time. A path of "" means the root itself.
    for (const std::string& sub : subkeys) dump(root, path.empty() ? sub : path + "\\" + sub, lines);
}

std::vector<std::string> dump(const std::string& path) {
    std::vector<std::string> lines;
    dump(HKEY_LOCAL_MACHINE, path, &lines);
    return lines;
}

class RegToolTest : public ::testing::Test {
protected:
    // Each test gets its own scratch folder, holding its home and machine roots. "machine" is the
    // first root, and `use_root` switches to another inside the same folder.
    void SetUp() override {
        char pattern[] = "/tmp/tavrel-reg-tool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        ASSERT_EQ(mkdir((scratch_ + "/home").c_str(), 0700), 0);
        setenv("HOME", (scratch_ + "/home").c_str(), 1);
        use_root("machine");
    }
    void TearDown() override {
        // The test process opens the registry itself through `set` and `create`. The database is
        // closed before its files are removed.
        registry_close_database();
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    void use_root(const std::string& name) {
        setenv("TAVREL_MACHINE_ROOT", (scratch_ + "/" + name).c_str(), 1);
    }
    std::string file(const std::string& name) const { return scratch_ + "/" + name; }

    // Runs the tool at the path in TAVREL_REG_TOOL with this process's environment, so it sees the
    // same HOME and machine root. Output and errors go to files in scratch and are read back after
    // the wait.
    tool_result run(const std::vector<std::string>& args) {
        tool_result result;
        const std::string out = file("tool.out"), err = file("tool.err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv{const_cast<char*>(TAVREL_REG_TOOL)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        int spawned = posix_spawn(&pid, TAVREL_REG_TOOL, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return result;
        int status = 0;
        waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }

    // Returns the open key. `set` closes it.
    HKEY create(const std::string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    void set(const std::string& path, const char* name, uint32_t type, const std::string& data) {
        HKEY key = create(path);
        EXPECT_EQ(RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<uint32_t>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

private:
    std::string scratch_;
};

TEST_F(RegToolTest, QueryPrintsKeysAndValuesAsRegQueryDoes) {
    set("SOFTWARE\\Tavrel", "", REG_SZ, lit("tool\0"));
    set("SOFTWARE\\Tavrel", "Count", REG_DWORD, lit("\x2a\0\0\0"));
    set("SOFTWARE\\Tavrel", "Blob", REG_BINARY, lit("\x00\xff\x10"));
    set("SOFTWARE\\Tavrel", "List", REG_MULTI_SZ, lit("a\0bc\0\0"));
    set("SOFTWARE\\Tavrel", "Path", REG_EXPAND_SZ, lit("%ROOT%\\x\0"));
    set("SOFTWARE\\Tavrel\\Alpha", "x", REG_DWORD, lit("\1\0\0\0"));
    create("SOFTWARE\\Tavrel\\beta");

    const std::string values =
        "    (Default)    REG_SZ    tool\n"
        "    Count    REG_DWORD    0x2a\n"
        "    Blob    REG_BINARY    00FF10\n"
        "    List    REG_MULTI_SZ    a\\0bc\n"
        "    Path    REG_EXPAND_SZ    %ROOT%\\x\n";
    // The path is given in other case and with the short root name. The output uses the stored
    // spelling. Without /s, subkeys appear only as names.
    tool_result flat = run({"query", "HKLM\\software\\TAVREL"});
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(flat.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\n" + values +
                            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\\Alpha\n"
                            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\\beta\n\n");

    tool_result deep = run({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel", "/s"});
    EXPECT_EQ(deep.status, 0) << deep.err;
    EXPECT_EQ(deep.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\n" + values +
                            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\\Alpha\n"
                            "    x    REG_DWORD    0x1\n"
                            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrel\\beta\n\n");

    tool_result missing = run({"query", "HKLM\\SOFTWARE\\Absent"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("ERROR: "), std::string::npos);
}

struct sample_value {
    const char* name;
    uint32_t type;
    std::string data;
};

std::string sequence(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 37 + 1);
    return data;
}

// Edge cases for the round trip: text without or with inner terminators, empty data, names needing
// escapes, a binary value long enough to wrap, a DWORD of only two bytes, and type numbers the
// tool has no name for.
const sample_value kSamples[] = {
    {"", REG_SZ, lit("default\0")},
    {"plain", REG_SZ, lit("text\0")},
    {"no terminator", REG_SZ, "abc"},
    {"empty text", REG_SZ, lit("\0")},
    {"zero bytes", REG_SZ, ""},
    {"inner zero", REG_SZ, lit("a\0b\0")},
    {"line break", REG_SZ, lit("two\nlines\r\0")},
    {"quotes \"and\" \\slashes\\", REG_SZ, lit("say \"hi\" C:\\dir\\ \xe9\xff\0")},
    {"expand", REG_EXPAND_SZ, lit("%SystemRoot%\\system32\0")},
    {"ipsecData", REG_BINARY, sequence(300)},
    {"empty binary", REG_BINARY, ""},
    {"ipsecDataType", REG_DWORD, lit("\0\1\0\0")},
    {"short dword", REG_DWORD, lit("\1\2")},
    {"ipsecOwnersReference", REG_MULTI_SZ, lit("SOFTWARE\\a\0SOFTWARE\\b\0\0")},
    {"none", REG_NONE, ""},
    {"qword", 11, lit("\1\2\3\4\5\6\7\x08")},
    {"odd type", 0x12345, "\x7f"},
};

TEST_F(RegToolTest, ExportThenImportIntoAFreshRootReproducesKeysAndValuesExactly) {
    for (const sample_value& v : kSamples) set("SOFTWARE\\Store\\Values", v.name, v.type, v.data);
    set("SOFTWARE\\Store\\Mixed Case [x]\\Deeper", "n", REG_DWORD, lit("\5\0\0\0"));
    create("SOFTWARE\\Store\\empty");
    const std::vector<std::string> before = dump("SOFTWARE\\Store");

    const std::string exported = file("store.reg");
    tool_result out = run({"export", "HKLM\\software\\store", exported});
    ASSERT_EQ(out.status, 0) << out.err;
    // The export must be readable only by its owner.
    struct stat st {};
    ASSERT_EQ(stat(exported.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_file(exported);
    EXPECT_EQ(text.substr(0, 10), "REGEDIT4\n\n");
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Store\\Values]\n@=\"default\"\n"
                        "\"plain\"=\"text\"\n\"no terminator\"=hex(1):61,62,63\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"quotes \\\"and\\\" \\\\slashes\\\\\"=\"say \\\"hi\\\" C:\\\\dir\\\\ \xe9\xff\"\n"),
              std::string::npos);
    // The DWORD bytes 00 01 00 00 are read little-endian, giving 0x00000100.
    EXPECT_NE(text.find("\"ipsecDataType\"=dword:00000100\n"), std::string::npos);
    EXPECT_NE(text.find("\"ipsecData\"=hex:01,26,4b,"), std::string::npos);
    std::istringstream lines(text);
    // Long hex values must be wrapped so no line passes 80 characters.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;

    use_root("fresh");
    // The fresh root starts empty, so what the import makes is all that the final dump can show.
    ASSERT_EQ(dump("SOFTWARE"), std::vector<std::string>{"missing SOFTWARE"});
    tool_result in = run({"import", exported});
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(dump("SOFTWARE\\Store"), before);
}

struct malformed_case {
    const char* label;
    std::string content;
    int line;
};

// Lets gtest print a case by its label.
std::ostream& operator<<(std::ostream& out, const malformed_case& c) { return out << c.label; }

// Each file first makes a key and a value, so a partial import would show.
const std::string kGoodStart =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Existing]\n\"kept\"=dword:00000002\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\n\"new\"=\"x\"\n";

const malformed_case kMalformed[] = {
    {"no_header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imported]\n", 1},
    {"bad_escape", kGoodStart + "\"a\"=\"tab\\t\"\n", 7},
    {"unterminated_text", kGoodStart + "\n\"a\"=\"open\n", 8},
    {"bad_hex_on_continuation", kGoodStart + "\"b\"=hex:01,02,\\\n  03,zz,04\n", 8},
    {"dword_too_long", kGoodStart + "\"d\"=dword:123456789\n", 7},
    {"unknown_root", kGoodStart + "[HKEY_NOWHERE\\SOFTWARE]\n", 7},
    {"empty_key_name", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\x]\n", 7},
    {"unclosed_key", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 7},
    {"stray_text", kGoodStart + "; comment\nstray\n", 8},
    {"value_before_key", "REGEDIT4\n\n\"new\"=\"x\"\n", 3},
    {"value_after_deletion", kGoodStart + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"v\"=\"x\"\n", 8},
    {"utf16", lit("\xff\xfeW\0i\0"), 1},
};

class RegToolMalformedImport : public RegToolTest,
                               public ::testing::WithParamInterface<malformed_case> {};

// The import must fail with status 1, start its error with "path:line: " and leave the registry as
// before. That includes "kept", which `kGoodStart` would change to 2.
TEST_P(RegToolMalformedImport, NamesTheLineAndImportsNothing) {
    set("SOFTWARE\\Existing", "kept", REG_DWORD, lit("\1\0\0\0"));
    const std::vector<std::string> before = dump("SOFTWARE");
    const std::string path = file("bad.reg");
    write_file(path, GetParam().content);

    tool_result result = run({"import", path});
    EXPECT_EQ(result.status, 1);
    const std::string where = path + ":" + std::to_string(GetParam().line) + ": ";
    EXPECT_EQ(result.err.substr(0, where.size()), where) << result.err;
    EXPECT_EQ(dump("SOFTWARE"), before);
}

INSTANTIATE_TEST_SUITE_P(Files, RegToolMalformedImport, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegToolTest, ImportThatFailsPartWayUndoesWhatItChanged) {
    set("SOFTWARE\\Existing", "kept", REG_DWORD, lit("\1\0\0\0"));
    set("SOFTWARE\\Existing", "gone", REG_SZ, lit("bye\0"));
    set("SOFTWARE\\Old\\Child", "c", REG_BINARY, "\1\2");
    const std::vector<std::string> before = dump("SOFTWARE");

    // Well formed, but the last key is deeper than the registry allows.
    std::string too_deep = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    for (int level = 0; level < 520; ++level) too_deep += "\\k";
    const std::string path = file("deep.reg");
    write_file(path,
               "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Existing]\n\"kept\"=dword:00000009\n"
               "\"gone\"=-\n\"added\"=hex:01\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New\\Nested]\n\"v\"=\"x\"\n[" + too_deep + "]\n");

    tool_result result = run({"import", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.substr(0, path.size() + 4), path + ":10:") << result.err;
    EXPECT_NE(result.err.find("Nothing was imported."), std::string::npos) << result.err;
    EXPECT_EQ(dump("SOFTWARE"), before);
}

TEST_F(RegToolTest, ImportDeletesKeysAndValuesAndReadsTheVersion5Header) {
    set("SOFTWARE\\Old\\Child", "c", REG_BINARY, "\1\2");
    set("SOFTWARE\\Kept", "drop", REG_DWORD, lit("\1\0\0\0"));
    set("SOFTWARE\\Kept", "stay", REG_DWORD, lit("\2\0\0\0"));
    const std::string path = file("changes.reg");
    // A version 5 header with CRLF lines. Deleting an absent value is no error, and a hex value
    // goes on over a continuation line with mixed case and a one-digit byte.
    write_file(path,
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\r\n\"drop\"=-\r\n\"absent\"=-\r\n"
               "\"bin\"=hex:0a,0B,\\\r\n  c\r\n");
    tool_result result = run({"import", path});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dump("SOFTWARE"),
              (std::vector<std::string>{"[SOFTWARE]", "[SOFTWARE\\Kept]",
                                        "  \"stay\" 4 02000000", "  \"bin\" 3 0a0b0c"}));
}

TEST_F(RegToolTest, DeleteRemovesTheWholeTree) {
    set("SOFTWARE\\Tree\\A\\B", "v", REG_DWORD, lit("\1\0\0\0"));
    create("SOFTWARE\\Tree\\C");
    create("SOFTWARE\\Other");

    tool_result result = run({"delete", "HKLM\\software\\tree", "/f"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(dump("SOFTWARE"), (std::vector<std::string>{"[SOFTWARE]", "[SOFTWARE\\Other]"}));

    // A second delete of the removed key, and deleting the bare root, both fail with status 1 and
    // leave the rest untouched.
    EXPECT_EQ(run({"delete", "HKLM\\SOFTWARE\\Tree"}).status, 1);
    EXPECT_EQ(run({"delete", "HKLM"}).status, 1);
    EXPECT_EQ(dump("SOFTWARE"), (std::vector<std::string>{"[SOFTWARE]", "[SOFTWARE\\Other]"}));
}

TEST_F(RegToolTest, WrongArgumentsGiveTheUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"query"},
        {"query", "HKLM\\SOFTWARE", "/x"},
        {"export", "HKLM\\SOFTWARE"},
        {"import"},
        {"import", "a", "b"},
        {"rename", "HKLM\\A", "HKLM\\B"},
    };
    for (const auto& args : cases) {
        tool_result result = run(args);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(result.err.rfind("usage: tavrel-reg", 0), 0u) << ::testing::PrintToString(args);
    }
    tool_result bad_root = run({"query", "HKXX\\SOFTWARE"});
    EXPECT_EQ(bad_root.status, 1);
    EXPECT_NE(bad_root.err.find("unknown root key"), std::string::npos);
    // The help request is the one argument list that exits 0.
    EXPECT_EQ(run({"/?"}).status, 0);
}

}  // namespace
}  // namespace tavrel::platform

namespace tavrel::platform {
namespace {

// A stored tunnel policy: the key stays in the store, and neither the query
// output nor an export carries it; the masked rule still decodes.
TEST_F(RegToolTest, ThePreSharedKeyNeverLeavesThePolicyStore) {
    const std::string secret = "Key-That-Must-Stay-1234";
    auto profile = ipsec2k::new_ipsec_profile();
    ASSERT_TRUE(profile->add_tunnel({{192, 168, 10, 0}, {255, 255, 255, 0}, 0},
                                    {{10, 99, 0, 0}, {255, 255, 255, 0}, 0}, 0, {192, 0, 2, 10},
                                    {198, 51, 100, 1}, 3, 2, false, secret.c_str(), nullptr));
    ASSERT_TRUE(ipsec2k::register_policy(*profile));
    // Closes this process's database before the tool opens it.
    registry_close_database();

    const std::string store = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\IPSec\\Policy\\Local";
    // The key as it sits in a rule blob: UTF-16LE, so search for both forms.
    std::string wide;
    for (char c : secret) { wide += c; wide += '\0'; }
    // Looks for the key as plain bytes, as UTF-16LE bytes, and as the lowercase hex of those
    // bytes, which is how an export writes binary data.
    auto carries_key = [&](const std::string& text) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return text.find(secret) != std::string::npos || text.find(wide) != std::string::npos ||
               lower.find(hex(wide)) != std::string::npos;
    };

    tool_result query = run({"query", store, "/s"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_FALSE(carries_key(query.out));
    EXPECT_NE(query.out.find("ipsecNFA"), std::string::npos);

    tool_result exported = run({"export", store, file("store.reg")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find("Pre-shared keys are not exported: 2 rule(s)"), std::string::npos);
    const std::string text = read_file(file("store.reg"));
    std::string digits;  // the hex bytes of the file, without separators
    // Keeps only hex digits, so key bytes split across wrapped lines and commas are still found.
    for (char c : text) if (isxdigit(static_cast<unsigned char>(c))) digits += static_cast<char>(tolower(c));
    EXPECT_FALSE(carries_key(text));
    EXPECT_EQ(digits.find(hex(wide)), std::string::npos);

    // Carried to a fresh root, the rules decode with asterisks in place of the key.
    use_root("other");
    tool_result imported = run({"import", file("store.reg")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    HKEY key = nullptr;
    const std::string rule_path = ipsec2k::store_path(profile->rules()[0]);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, rule_path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    std::string name, data;
    uint32_t type = 0;
    std::vector<uint8_t> blob;
    for (uint32_t i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i)
        if (name == "ipsecData") blob.assign(data.begin(), data.end());
    RegCloseKey(key);
    ipsec2k::ipsec_nfa rule;
    std::string reason;
    ASSERT_TRUE(ipsec2k::decode_ipsec_data(blob, rule, reason)) << reason;
    ASSERT_EQ(rule.auth_methods.size(), 1u);
    // After import, the rule decodes and its key text is asterisks, one per character of the key.
    EXPECT_EQ(rule.auth_methods[0].text, std::u16string(secret.size(), u'*'));
}

}  // namespace
}  // namespace tavrel::platform
