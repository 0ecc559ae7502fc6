#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace chancela {

// An unbounded channel of messages without data: a count of messages and whether every sender
// is gone.
class ShutdownChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t messages = 0;
        std::size_t senders = 0;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state);
        Sender(const Sender& other) : Sender(other.state_) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        void send() const;

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Blocks until a message arrives (true) or every sender is gone (false).
        bool receive() const;

    private:
        std::shared_ptr<State> state_;
    };

    ShutdownChannel() : state_(std::make_shared<State>()) {}
    Sender sender() const { return Sender(state_); }
    Receiver receiver() const { return Receiver(state_); }

private:
    std::shared_ptr<State> state_;
};

// The process-wide place where the console control handler finds the channel's sender.
struct ShutdownSlot {
    std::mutex mutex;
    std::optional<ShutdownChannel::Sender> sender;

    // Created on first use and never destroyed, so the channel stays open until the process ends.
    static ShutdownSlot& instance();
};

} // namespace chancela
