// tavrel-reg: shows and carries the machine registry.
#include <strings.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/reg/commands.h"
#include "tools/reg/key_name.h"

namespace {

constexpr const char* kUsage =
    "usage: tavrel-reg query KEY [/s]\n"
    "       tavrel-reg export KEY FILE\n"
    "       tavrel-reg import FILE\n"
    "       tavrel-reg delete KEY [/f]\n"
    "\n"
    "KEY is ROOT\\path, ROOT one of HKLM, HKCU, HKCR, HKU or HKEY_LOCAL_MACHINE etc.\n"
    "query /s also shows every key below KEY. export writes a REGEDIT4 file;\n"
    "import reads one back, all of it or nothing. delete removes KEY and\n"
    "everything below it. The registry is the machine root's (TAVREL_MACHINE_ROOT,\n"
    "else /var/lib/tavrel-ipsec-tool).\n";

// A usage error prints the help to standard error and exits 1; help that was asked for goes to
// standard output and exits 0.
int usage() {
    std::cerr << kUsage;
    return 1;
}

// A switch starts with / or - and its name is matched ignoring case, so /S and -s are the same. An
// empty argument reads its terminating null and matches nothing.
bool is_switch(const std::string& argument, const char* name) {
    return (argument[0] == '/' || argument[0] == '-') && strcasecmp(argument.c_str() + 1, name) == 0;
}

bool parse_key(const std::string& text, tavrel::reg::key_location* key) {
    std::string error;
    if (tavrel::reg::parse_key_name(text, key, &error)) return true;
    std::cerr << "ERROR: " << error << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised only when it is the only argument.
    if (args.size() == 1 && (args[0] == "/?" || args[0] == "-h" || args[0] == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.size() < 2) return usage();
    const std::string& command = args[0];
    tavrel::reg::key_location key;

    // Command names ignore case. Each branch checks its exact argument count before parsing the
    // key, so a wrong count shows usage instead of a key error.
    if (strcasecmp(command.c_str(), "query") == 0) {
        // A third argument is allowed only when it is the s switch; anything else in that place
        // ends in usage.
        const bool recursive = args.size() == 3 && is_switch(args[2], "s");
        if (args.size() != 2 && !recursive) return usage();
        return parse_key(args[1], &key) ? tavrel::reg::run_query(key, recursive) : 1;
    }
    if (strcasecmp(command.c_str(), "export") == 0) {
        if (args.size() != 3) return usage();
        return parse_key(args[1], &key) ? tavrel::reg::run_export(key, args[2]) : 1;
    }
    if (strcasecmp(command.c_str(), "import") == 0) {
        if (args.size() != 2) return usage();
        return tavrel::reg::run_import(args[1]);
    }
    if (strcasecmp(command.c_str(), "delete") == 0) {
        const bool forced = args.size() == 3 && is_switch(args[2], "f");
        if (args.size() != 2 && !forced) return usage();
        return parse_key(args[1], &key) ? tavrel::reg::run_delete(key) : 1;
    }
    return usage();
}
