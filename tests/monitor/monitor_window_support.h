// Helpers of the monitor thread's window tests: a hosts file of the test
// program's own, the main thread inside a network namespace for a moment,
// the log entries as the window wrote them, and the interface MTU value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/log.h>
#include <wx/string.h>

namespace tavrel::testing {
class network_namespace;
}

namespace monitortest {

// The program runs in a mount namespace of its own (made before main, as
// root) in which /etc/hosts is a private file: name look-ups of every thread
// read it, and the machine's file is never touched. Empty when that worked,
// else why not.
const std::string& PrivateHostsError();
// Replaces the private hosts file's contents (only when it is private).
bool WriteHostsFile(const std::string& contents);

// Moves the calling thread into a network namespace while the object lives;
// threads it starts meanwhile stay there.
class InNetworkNamespace {
public:
    explicit InNetworkNamespace(const tavrel::testing::network_namespace& where);
    ~InNetworkNamespace();
    InNetworkNamespace(const InNetworkNamespace&) = delete;
    InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int original_ = -1;
    bool ok_ = false;
};

// Takes the log over while it lives and keeps every entry with its level.
class LogRecorder : public wxLog {
public:
    struct Entry {
        wxLogLevel level;
        wxString text;
    };
    LogRecorder();
    ~LogRecorder() override;

    std::vector<Entry> entries;
    // Index of the first entry from `from` on whose text starts with prefix.
    std::optional<size_t> Find(const wxString& prefix, size_t from = 0) const;
    bool Has(const wxString& prefix) const { return Find(prefix).has_value(); }
    std::vector<wxString> Texts() const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_ = nullptr;
};

// Runs the event loop (idle handlers included) until done() holds, for at
// most `seconds`; returns done().
bool PumpUntil(const std::function<bool()>& done, int seconds = 20);

// The interface key under HKEY_LOCAL_MACHINE and its "MTU" value.
bool CreateInterfaceKey(const std::string& adapterName);
bool SetInterfaceMtu(const std::string& adapterName, uint32_t value);
// Nothing when the key or the value is missing.
std::optional<uint32_t> InterfaceMtu(const std::string& adapterName);

}  // namespace monitortest
