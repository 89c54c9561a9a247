// A text that must not linger in memory: a password or a private key.
// Held in one allocation of its own that is wiped (OPENSSL_cleanse) when the
// text is cleared, replaced or destroyed; it cannot be copied, only moved.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tavrel::platform {

class secret_text {
public:
    secret_text() = default;
    secret_text(const char* text, size_t size) { assign(text, size); }
    explicit secret_text(const char* text) { assign(text, text ? std::strlen(text) : 0); }
    ~secret_text() { clear(); }

    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;
    secret_text(secret_text&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    secret_text& operator=(secret_text&& other) noexcept {
        if (this != &other) {
            clear();
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // Takes the text out of source and wipes source's characters.
    static secret_text take(std::string& source) {
        secret_text taken(source.data(), source.size());
        OPENSSL_cleanse(source.data(), source.size());
        source.clear();
        return taken;
    }

    // size zero bytes, to be filled through data().
    static secret_text of_size(size_t size) {
        secret_text made;
        made.data_ = std::make_unique<char[]>(size + 1);
        made.size_ = size;
        return made;
    }

    void assign(const char* text, size_t size) {
        clear();
        data_ = std::make_unique<char[]>(size + 1);
        if (size > 0) std::memcpy(data_.get(), text, size);
        data_[size] = '\0';
        size_ = size;
    }

    void clear() {
        if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
        data_.reset();
        size_ = 0;
    }

    // Always zero-terminated; "" when empty.
    const char* c_str() const { return data_ ? data_.get() : ""; }
    char* data() { return data_ ? data_.get() : nullptr; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

}  // namespace tavrel::platform
