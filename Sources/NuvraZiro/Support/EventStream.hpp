#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "Support/DescribedError.hpp"

namespace nz {

// A thread-safe stream of values (AsyncThrowingStream): producers push, then finish or fail; a
// consumer takes values in order with next(). Shared by std::shared_ptr. Unbounded unless made
// with bufferingNewest or given a limit. A stream made with producedBy owns its producer's
// thread: when the last holder lets the stream go, the producer is asked to stop and joined.
template <typename T>
class EventStream {
public:
    EventStream() = default;
    // Keeps at most `limit` values not yet taken; a push beyond drops the oldest of them.
    explicit EventStream(std::size_t limit) : limit_(limit) {}

    static std::shared_ptr<EventStream> make() { return std::make_shared<EventStream>(); }
    static std::shared_ptr<EventStream> bufferingNewest(std::size_t limit) {
        return std::make_shared<EventStream>(limit);
    }

    // Runs produce(stopToken, stream) on a thread the stream owns. The producer must not hold the
    // stream by shared_ptr, or it would never be released; the stop is requested when the
    // stream is released, and its destructor waits for the producer to return.
    template <typename Producer>
    static std::shared_ptr<EventStream> producedBy(Producer produce) {
        auto stream = make();
        stream->producer_ = std::jthread([&target = *stream, produce = std::move(produce)](
                                             std::stop_token stop) mutable { produce(std::move(stop), target); });
        return stream;
    }

    ~EventStream() {
        if (!producer_.joinable()) return;
        producer_.request_stop();
        producer_.join();
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Ignored once the stream has ended.
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            if (limit_ && buffer_.size() >= *limit_) {
                if (*limit_ == 0) return;
                buffer_.pop_front();
            }
            buffer_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    void finish() { end(nullptr); }
    void fail(std::exception_ptr error) { end(std::move(error)); }

    // Next value in order; nothing once finished and drained; rethrows the failure once the
    // buffered values are taken. Throws CancellationError when the stop is requested while waiting.
    std::optional<T> next(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] { return !buffer_.empty() || ended_; });
        if (!buffer_.empty()) {
            T value = std::move(buffer_.front());
            buffer_.pop_front();
            return value;
        }
        if (ended_) {
            if (error_) {
                auto error = error_;
                error_ = nullptr;
                std::rethrow_exception(error);
            }
            return std::nullopt;
        }
        throw CancellationError();
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void end(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            error_ = std::move(error);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<T> buffer_;
    std::optional<std::size_t> limit_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::jthread producer_;
};

}  // namespace nz
