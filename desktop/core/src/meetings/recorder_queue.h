#pragma once
// What the meeting's sources send to its segment writer: the writer queue,
// its messages and the sources' sending handle.
//
// The queue holds at most k_writer_queue_capacity messages, first in first
// out across every sender, and has one receiver, the writer. Sample buffers
// never wait for room: a source calls send_samples from an audio callback,
// so a full queue discards the buffer and counts it in the tap's `dropped`.
// Every other message waits for room, since a lost rate or gap note would
// misplace everything after it. Once the writer's receiver is gone, every
// send drops its message silently.
//
//   auto [tap, control, receiver] = recorder::make_writer_queue();
//   recorder::send_source_rate(tap, Channel::Them, 48000);
//   while (auto msg = receiver.recv()) handle(*msg);  // ends when every sender is gone
//
// Threading: senders and taps may be copied to and used from any thread;
// one WriterReceiver is used by one thread at a time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/meeting_tap.h"

namespace vesk_lib::meetings::recorder {

inline constexpr std::size_t k_writer_queue_capacity = 4096;

// The meeting's two tracks: the user's microphone and what the computer plays.
enum class Channel { Me, Them };
// "me" or "them".
std::string_view channel_text(Channel channel);

// Variants in this order, which the writer relies on.
struct Samples {
    Channel channel = Channel::Me;
    std::uint64_t t_ms = 0;      // wall clock when the buffer was sent, Unix ms
    std::vector<float> samples;  // mono, at the source's announced rate
};
struct Rate {
    Channel channel = Channel::Me;
    std::uint32_t rate = 0;  // Hz of the samples that follow
};
struct SourceNote {
    Channel channel = Channel::Me;
    std::uint64_t t_ms = 0;
    std::string text;  // such as "output_lost"; the writer journals a gap for it
};
struct Pause {};
struct Resume {};
struct Lang {
    std::string language;
};
struct Stop {
    std::string reason;
};
using WriterMsg = std::variant<Samples, Rate, SourceNote, Pause, Resume, Lang, Stop>;

namespace detail {
struct WriterQueueState;
}

struct WriterQueueEnds;
// A new queue: the sources' tap, the recorder's control sender and the writer's receiver.
WriterQueueEnds make_writer_queue(std::size_t capacity = k_writer_queue_capacity);

enum class TrySend {
    Sent,
    Full,    // the queue held k_writer_queue_capacity messages; nothing was queued
    Closed,  // the receiver is gone; nothing was queued
};

// A sending end; copies are further senders of the same queue.
class WriterSender {
public:
    WriterSender(const WriterSender& other);
    WriterSender(WriterSender&& other) noexcept;
    WriterSender& operator=(WriterSender other) noexcept;
    ~WriterSender();

    TrySend try_send(WriterMsg msg) const;
    // Waits while the queue is full; false when the receiver is gone.
    bool send(WriterMsg msg) const;

private:
    friend WriterQueueEnds make_writer_queue(std::size_t capacity);
    explicit WriterSender(std::shared_ptr<detail::WriterQueueState> state);
    std::shared_ptr<detail::WriterQueueState> m_state;
};

// The writer's end; destroying it closes the queue for the senders.
class WriterReceiver {
public:
    WriterReceiver(WriterReceiver&&) noexcept = default;
    WriterReceiver& operator=(WriterReceiver&&) noexcept;
    WriterReceiver(const WriterReceiver&) = delete;
    WriterReceiver& operator=(const WriterReceiver&) = delete;
    ~WriterReceiver();

    // Waits for the next message; nothing once every sender is gone and the queue is empty.
    std::optional<WriterMsg> recv();
    // Waits at most the time (real time, as a condition wait) for the next message.
    std::optional<WriterMsg> recv_for(std::chrono::milliseconds timeout);
    std::optional<WriterMsg> try_recv();
    std::size_t size() const;

private:
    friend WriterQueueEnds make_writer_queue(std::size_t capacity);
    explicit WriterReceiver(std::shared_ptr<detail::WriterQueueState> state);
    void close();
    std::shared_ptr<detail::WriterQueueState> m_state;
};

// The handle the sources send through; copies share `dropped`.
struct MeetingTap {
    WriterSender sender;
    // Sample buffers refused because the queue was full.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

struct WriterQueueEnds {
    MeetingTap tap;          // for the sources
    WriterSender control;    // for the recorder's pause, resume, language and stop
    WriterReceiver receiver; // for the writer
};

// The wall clock for a message, in Unix ms (0 before 1970), through the clock seam.
std::uint64_t message_time_ms();

// Never waits: a full queue discards the buffer and counts it.
void send_samples(const MeetingTap& tap, Channel channel, std::vector<float> samples);
// The same for samples whose last one was heard at `t_ms` (Unix ms) rather than now.
void send_samples_heard_at(const MeetingTap& tap, Channel channel, std::uint64_t t_ms, std::vector<float> samples);
// These wait for room.
void send_source_rate(const MeetingTap& tap, Channel channel, std::uint32_t rate);
void send_source_event(const MeetingTap& tap, Channel channel, std::string_view text);
void send_source_error(const MeetingTap& tap, Channel channel, std::string text);

// The capture's microphone tap feeding this queue on channel me.
std::shared_ptr<audio::MeetingSink> microphone_sink(MeetingTap tap);

}  // namespace vesk_lib::meetings::recorder
