// An open certificate store for the length of one operation, closed with
// the force flag when the holder goes.
#pragma once

#include "platform/cert_store.h"

namespace tavrel::certificates {

class store_handle {
public:
    store_handle() = default;
    explicit store_handle(platform::HCERTSTORE store) : store_(store) {}
    ~store_handle() { reset(); }
    store_handle(const store_handle&) = delete;
    store_handle& operator=(const store_handle&) = delete;

    void reset(platform::HCERTSTORE store = nullptr) {
        if (store_) platform::CertCloseStore(store_, platform::CERT_CLOSE_STORE_FORCE_FLAG);
        store_ = store;
    }
    platform::HCERTSTORE get() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }

private:
    platform::HCERTSTORE store_ = nullptr;
};

// A system store of the local computer, opened as an existing store.
inline platform::HCERTSTORE open_machine_store(const char* name) {
    return platform::CertOpenStore(platform::CERT_STORE_PROV_SYSTEM, 0, 0,
                                   platform::CERT_SYSTEM_STORE_LOCAL_MACHINE |
                                       platform::CERT_STORE_OPEN_EXISTING_FLAG,
                                   name);
}

}  // namespace tavrel::certificates
