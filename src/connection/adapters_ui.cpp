// The "Network Interface" choice, the local side of the tunnel taken from
// the chosen adapter, and "Reset MTU".
#include <vector>

#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "app/main_dialog.h"
#include "app/message_box.h"
#include "connection/adapter_choice.h"
#include "connection/main_window_access.h"
#include "monitor/regkey.h"
#include "platform/adapters.h"
#include "platform/registry.h"

using namespace tavrel::connection;
using namespace tavrel::platform;

namespace {

// The interface's TCP/IP settings key, as Windows keeps one per adapter;
// the MTU step writes its value there.
void EnsureInterfaceKey(const std::string& adapterName) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    const std::string path = tavrel::monitor::interfaceKeyPath(adapterName);
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key,
                       &disposition) == ERROR_SUCCESS)
        RegCloseKey(key);
}

}  // namespace

void mainDialog::ListAdapters() {
    // 1. and 3. The adapter table (read whole in one call).
    std::vector<adapter_info> adapters;
    const win32_error read = read_adapter_table(&adapters);
    // 2. A fresh list.
    if (interfaceChoice->GetCount() > 0) interfaceChoice->Clear();
    if (read != ERROR_SUCCESS) {
        ShowMessageBox(_(kNoAdapterTableMessage), wxASCII_STR(wxMessageBoxCaptionStr), wxOK | wxCENTRE, nullptr);
        return;
    }
    // 4. Ethernet and PPP adapters in table order, each with its name.
    for (const InterfaceEntry& entry : InterfaceEntriesFromAdapters(adapters)) {
        interfaceChoice->Append(wxString::FromUTF8(entry.displayText),
                                new wxStringClientData(wxString::FromUTF8(entry.adapterName)));
        EnsureInterfaceKey(entry.adapterName);
    }
    // 5.
    if (interfaceChoice->GetCount() > 0) interfaceChoice->SetSelection(0);
}

bool mainDialog::FillLocalSideFromAdapter() {
    // 1. The chosen adapter.
    if (interfaceChoice->GetSelection() == wxNOT_FOUND) return true;
    const std::string adapterName = Utf8(SelectedAdapterName(*this));
    // 2. The adapter table; silent when it cannot be read.
    std::vector<adapter_info> adapters;
    if (read_adapter_table(&adapters) != ERROR_SUCCESS) return false;
    // 3. Its first address as a single-host network; an adapter that is gone
    // leaves the fields as they are.
    if (const std::optional<LocalSide> side = LocalSideFromAdapters(adapters, adapterName)) {
        localAddressText->ChangeValue(wxString::FromUTF8(side->address));
        localNetmaskText->ChangeValue(wxString::FromUTF8(side->netmask));
        localNetworkText->ChangeValue(wxString::FromUTF8(side->network));
    }
    // 4.
    return true;
}

void mainDialog::OnResetMtu(wxCommandEvent&) {
    // Nothing to do without a chosen interface.
    const int selected = interfaceChoice->GetSelection();
    if (selected == wxNOT_FOUND) return;
    const wxString entryText = interfaceChoice->GetString(static_cast<unsigned>(selected));
    // 1. to 6. Asked only when the interface holds an MTU value.
    const MtuResetOutcome outcome = ResetInterfaceMtu(Utf8(SelectedAdapterName(*this)), [&entryText] {
        const wxString question = wxString::Format("%s %s", _(kResetMtuQuestionStart), entryText);
        return ShowMessageBox(question, _(kResetMtuCaption), wxYES_NO | wxICON_WARNING, nullptr) == wxYES;
    });
    if (outcome == MtuResetOutcome::Removed)
        ShowMessageBox(_(kMtuResetDoneMessage), wxASCII_STR(wxMessageBoxCaptionStr), wxOK | wxCENTRE, nullptr);
}
