#pragma once

#include <cstddef>
#include <string_view>

namespace chancela {

// Bytes for a secret: pages of their own, left out of core dumps (MADV_DONTDUMP) and kept out of
// swap (mlock, VirtualLock on Windows) where the system allows, overwritten with zeros before
// they are freed. Zero-filled when made. Move-only.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    char* data() { return static_cast<char*>(pages_); }
    const char* data() const { return static_cast<const char*>(pages_); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data(), size_}; }

private:
    void release() noexcept;
    void* pages_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
};

// A secret text, such as a PIN, in a SecretBuffer of its own. Move-only; copies are made
// explicitly with copy().
class SecretText {
public:
    explicit SecretText(std::string_view text);

    SecretText copy() const { return SecretText(text()); }
    std::string_view text() const { return buffer_.view(); }

private:
    SecretBuffer buffer_;
};

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

} // namespace chancela
