#include "main/shutdown.hpp"

namespace chancela {

ShutdownChannel::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

ShutdownChannel::Sender::~Sender() {
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->changed.notify_all();
}

void ShutdownChannel::Sender::send() const {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->messages;
    }
    state_->changed.notify_all();
}

bool ShutdownChannel::Receiver::receive() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->messages > 0 || state_->senders == 0; });
    if (state_->messages == 0) {
        return false;
    }
    --state_->messages;
    return true;
}

ShutdownSlot& ShutdownSlot::instance() {
    static auto* slot = new ShutdownSlot; // deliberately never freed
    return *slot;
}

} // namespace chancela
