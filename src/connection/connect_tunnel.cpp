// Connect: the profile in the window becomes a policy in the machine's
// IPSec policy store, the active one, watched by a new monitor.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <wx/choice.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "app/authentication_field.h"
#include "app/main_dialog.h"
#include "agent/agent_status.h"
#include "app/message_box.h"
#include "connection/main_window_access.h"
#include "connection/profile_store.h"
#include "ipsec2k/ipsec_profile.h"
#include "ipsec2k/ipsec_store.h"
#include "platform/resolver.h"
#include "platform/secret_protection.h"

namespace {

using tavrel::ipsec2k::ipv4_address;
using tavrel::ipsec2k::ipv4_selector;

ipv4_address Octets(tavrel::platform::ipv4_address address) {
    ipv4_address octets{};
    std::memcpy(octets.data(), &address, octets.size());
    return octets;
}

bool IsZero(const ipv4_address& address) {
    return address == ipv4_address{};
}

// A dotted address, else the first IPv4 address of the name.
bool Resolve(const wxString& text, ipv4_address* address) {
    tavrel::platform::ipv4_address resolved = 0;
    if (!tavrel::platform::resolve_ipv4(Utf8(text), &resolved)) return false;
    *address = Octets(resolved);
    return true;
}

// A dotted address only; never looked up.
bool ParseDotted(const wxString& text, ipv4_address* address) {
    tavrel::platform::ipv4_address parsed = 0;
    if (!tavrel::platform::parse_dotted_quad(Utf8(text), &parsed)) return false;
    *address = Octets(parsed);
    return true;
}

// The leading decimal number of the text (after blanks), 0 when it starts
// with anything else; held at the largest 32-bit value.
uint32_t LeadingNumber(const wxString& text) {
    size_t i = 0;
    while (i < text.length() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t number = 0;
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + static_cast<uint64_t>(text[i].GetValue() - '0');
        if (number > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(number);
}

wxString AddressLine(const wxString& caption, const ipv4_address& a) {
    return wxString::Format("%s %u.%u.%u.%u\n", caption, a[0], a[1], a[2], a[3]);
}

wxString NetworkLine(const wxString& caption, const ipv4_address& a, const ipv4_address& m) {
    return wxString::Format("%s %u.%u.%u.%u/%u.%u.%u.%u\n", caption, a[0], a[1], a[2], a[3], m[0], m[1], m[2],
                            m[3]);
}

// Remembers the policy about to be registered, so that a run that ends
// before the tunnel comes up (or even while registering) still has its
// policy removed at the next start.
void RememberRegisteredPolicy(const wxString& policyId) {
    std::unique_ptr<wxFileConfig> store = OpenProfileStore();
    store->SetPath("/");
    store->Write(kLastProfileIdKey, policyId);
}

}  // namespace

void mainDialog::ConnectTunnel() {
    ConnectionStepScope step;
    // 1.
    LogLine(_("Starting Tunnel\n"));
    // 2. The policy object. (Name resolution needs no set-up here.)
    std::unique_ptr<tavrel::ipsec2k::k7_the_ipsec_profile> policy = tavrel::ipsec2k::new_ipsec_profile();
    if (!policy) {
        LogLine(wxString::Format("%s\n", _("Error on register policy")));
        connectToggle->SetValue(false);
        return;
    }
    // Error report: box, error line, toggle released; the policy object and
    // everything else go with the return (step 18).
    auto errorReport = [this](const wxString& boxText, const wxString& logText) {
        ShowMessageBox(boxText, _("Tavrel IPSec Tool Error"), wxOK | wxICON_ERROR, nullptr);
        LogErrorLine(logText);
        connectToggle->SetValue(false);
    };
    auto refuse = [&errorReport](const wxString& text) { errorReport(text, text); };

    // 3. Local address.
    ipv4_address localAddress{};
    if (!Resolve(localAddressText->GetValue(), &localAddress))
        return refuse(_("Error can't resolve the internal address"));
    // 4. Local network.
    ipv4_address localNetwork{};
    if (!ParseDotted(localNetworkText->GetValue(), &localNetwork))
        return refuse(_("Error can't resolve the internal network"));
    // 5. Local netmask ("255.255.255.255" is a dotted address like any other).
    ipv4_address localMask{};
    if (!ParseDotted(localNetmaskText->GetValue(), &localMask))
        return refuse(wxString::Format("%s %s\n", _("Can't obtain the Network Mask from"),
                                       localNetmaskText->GetValue()));
    // 6. Gateway. Both tunnel endpoints must be addresses, or both 0.0.0.0.
    const wxString gatewayField = gatewayText->GetValue();
    if (gatewayField.empty()) return refuse(_("The remote tunnel cant be empty!!"));
    ipv4_address gateway{};
    if (!Resolve(gatewayField, &gateway)) return refuse(_("The remote ip cant be obtained"));
    if (IsZero(localAddress) && !IsZero(gateway))
        return refuse(_("The local address 0.0.0.0 cannot be used with a remote gateway; choose the local "
                        "interface or type its address."));
    if (IsZero(gateway) && !IsZero(localAddress)) return refuse(_("The remote ip cant be obtained"));
    // 7. Remote network.
    const wxString remoteNetworkField = remoteNetworkText->GetValue();
    if (remoteNetworkField.empty()) return refuse(_("The field Remote Network can't be empty!!!"));
    ipv4_address remoteNetwork{};
    if (!ParseDotted(remoteNetworkField, &remoteNetwork))
        return refuse(_("The remote Network can't be obtained!!!"));
    // 8. Remote netmask.
    const wxString remoteNetmaskField = remoteNetmaskText->GetValue();
    if (remoteNetmaskField.empty()) return refuse(_("The remote Netmask can't be empty!!!"));
    ipv4_address remoteMask{};
    if (!ParseDotted(remoteNetmaskField, &remoteMask))
        return refuse(_("The remote Netmask can't be obtained!!!"));
    // 9. Main mode: 3DES, SHA1, Diffie-Hellman group 2, the IKE duration.
    const wxString durationField = ikeDurationText->GetValue();
    const uint32_t lifetime = durationField.empty() ? 3000 : LeadingNumber(durationField);
    policy->set_main_mode(3, 2, 2, lifetime);
    // 10. Selectors, endpoints and the quick-mode codes.
    const ipv4_selector localSelector{localNetwork, localMask, 0};
    const ipv4_selector remoteSelector{remoteNetwork, remoteMask, 0};
    const uint32_t espEncryption = ikeEncryptionChoice->GetSelection() == 1 ? 1 : 3;
    const int integritySelection = ikeIntegrityChoice->GetSelection();
    const uint32_t espIntegrity = integritySelection == 1 ? 2 : integritySelection == 2 ? 0 : 1;
    // 11. The detail text.
    wxString detail;
    detail += espEncryption == 1 ? _("IKE Encryption: des\n") : _("IKE Encryption: 3des\n");
    detail += espIntegrity == 2   ? _("IKE Integrity: sha1\n")
              : espIntegrity == 0 ? _("IKE Integrity: none\n")
                                  : _("IKE Integrity: md5\n");
    detail += AddressLine(_("Remote Gateway Address:"), gateway);
    detail += wxString::Format("%s %s\n", _("Remote Monitor Address:"), remoteInternalAddressText->GetValue());
    detail += NetworkLine(_("Remote Network:"), remoteNetwork, remoteMask);
    detail += AddressLine(_("Local Address:"), localAddress);
    detail += NetworkLine(_("Local Network:"), localNetwork, localMask);
    // 12. The tunnel rules, with the pre-shared key or the certificate name.
    const wxString authentication = authenticationField->GetValue();
    if (preSharedKeyRadio->GetValue()) {
        if (authentication.empty())
            return errorReport(_("The field authenticate String cant be empty!!"),
                               _("The field Authenticate String can't be empty!!"));
        std::string key = Utf8(authentication);
        policy->add_tunnel(localSelector, remoteSelector, 0, localAddress, gateway, espEncryption, espIntegrity,
                           pfsCheck->GetValue(), key.c_str(), nullptr);
        tavrel::platform::wipe_secret(key);
    }
    if (certificateRadio->GetValue()) {
        if (authentication.empty())
            return errorReport(_("The field authenticate String cant be empty!!"),
                               _("The field Authenticate String can't be empty!!"));
        const std::string subject = Utf8(authentication);
        policy->add_tunnel(localSelector, remoteSelector, 0, localAddress, gateway, espEncryption, espIntegrity,
                           pfsCheck->GetValue(), nullptr, subject.c_str());
    }
    // 13. The policy identifier.
    registeredPolicyId = wxString::FromUTF8(tavrel::ipsec2k::guid_to_text(policy->policy_guid()));
    // 14. Remembered for the next start's clean-up before the first key is
    //     written, so that a run killed while registering has what it wrote
    //     removed too; then into the store.
    RememberRegisteredPolicy(registeredPolicyId);
    if (tavrel::ipsec2k::register_policy(*policy)) {
        policyRegistered = true;
    } else {
        LogLine(wxString::Format("%s %s\n", _("Error on register policy"), registeredPolicyId));
    }
    // 15. The active policy, picked up by the agent.
    if (tavrel::ipsec2k::activate_policy(Utf8(registeredPolicyId))) {
        policyActive = true;
        // The agent has read the policy before it acknowledged: what it
        // could not enforce (a proposal its IKE daemon cannot carry, say)
        // is in its status now.
        tavrel::agent::agent_status agent;
        if (tavrel::agent::read_agent_status(tavrel::ipsec2k::policy_agent_service, agent) &&
            tavrel::agent::agent_refused(agent)) {
            LogLine(wxString::Format("%s %s\n", _("The policy agent does not enforce the policy:"),
                                     wxString::FromUTF8(agent.message)));
        }
    } else {
        LogLine(wxString::Format("%s %s\n", _("Error on activating policy"), registeredPolicyId));
    }
    // 16. The gateway as the monitor compares it; the details.
    gatewayAddress = wxString::FromUTF8(tavrel::ipsec2k::ipv4_to_text(gateway));
    LogLine(detail);
    // 17. The monitor.
    StartMonitor();
    // 18. The policy object goes here; the store keeps what was written.
}
