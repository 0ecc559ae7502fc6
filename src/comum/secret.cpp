#include "comum/secret.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "plataforma/sistema/memory.hpp"

namespace chancela {

void wipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

SecretBuffer::SecretBuffer(std::size_t size) : size_(size) {
    const sistema::SecretPages pages = sistema::allocate_secret_pages(size);
    if (pages.data == nullptr) {
        throw std::bad_alloc();
    }
    pages_ = pages.data;
    mapped_ = pages.size;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)), mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        pages_ = std::exchange(other.pages_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() {
    release();
}

void SecretBuffer::release() noexcept {
    if (pages_ == nullptr) {
        return;
    }
    wipe(pages_, mapped_);
    sistema::free_secret_pages({pages_, mapped_});
    pages_ = nullptr;
}

SecretText::SecretText(std::string_view text) : buffer_(text.size()) {
    std::memcpy(buffer_.data(), text.data(), text.size());
}

} // namespace chancela
