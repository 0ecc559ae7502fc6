#include "comum/secret.hpp"

#include <cstring>
#include <new>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace chancela {

namespace {

std::size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
#endif
}

} // namespace

void wipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
}

SecretBuffer::SecretBuffer(std::size_t size) : size_(size) {
    const std::size_t page = page_size();
    mapped_ = (size / page + 1) * page;
#ifdef _WIN32
    pages_ = VirtualAlloc(nullptr, mapped_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (pages_ == nullptr) {
        throw std::bad_alloc();
    }
    (void)VirtualLock(pages_, mapped_); // beyond the working set's lock quota it stays unlocked
#else
    pages_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages_ == MAP_FAILED) {
        pages_ = nullptr;
        throw std::bad_alloc();
    }
    (void)::madvise(pages_, mapped_, MADV_DONTDUMP);
    (void)::mlock(pages_, mapped_); // beyond RLIMIT_MEMLOCK it stays unlocked
#endif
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
#ifdef _WIN32
    (void)VirtualUnlock(pages_, mapped_);
    (void)VirtualFree(pages_, 0, MEM_RELEASE);
#else
    (void)::munlock(pages_, mapped_);
    (void)::munmap(pages_, mapped_);
#endif
    pages_ = nullptr;
}

SecretText::SecretText(std::string_view text) : buffer_(text.size()) {
    std::memcpy(buffer_.data(), text.data(), text.size());
}

} // namespace chancela
