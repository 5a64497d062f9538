/*
 * Messages travel from many senders to one receiver through a deque guarded by a single mutex,
 * which every end shares by pointer. Two conditions drive the waiting: receivers sleep until a
 * message comes or the last sender goes, and blocking senders sleep until a slot frees or the
 * receiver closes. The free functions at the end choose how each kind of message enters: samples
 * by try_send, rates and notes by the blocking send. The microphone sink adapts the capture's
 * interface to those functions.
 */
#include "meetings/recorder_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "util/clock.h"

namespace vesk_lib::meetings::recorder {

namespace detail {

// The mutex guards the queue, the sender count and the receiver flag together, because both wait
// predicates read two of them at once.
struct WriterQueueState {
    explicit WriterQueueState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable has_message;  // for the receiver
    std::condition_variable has_room;     // for senders waiting for room
    std::deque<WriterMsg> queue;
    // Counts the WriterSender objects that still hold this state; a moved-from sender is not among
    // them.
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

std::string_view channel_text(Channel channel) { return channel == Channel::Me ? "me" : "them"; }

WriterSender::WriterSender(std::shared_ptr<detail::WriterQueueState> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
}

WriterSender::WriterSender(const WriterSender& other) : m_state(other.m_state) {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
}

// The count stays as it is because the pointer changes hands: the source is left null, and its
// destructor then returns early instead of counting down a second time.
WriterSender::WriterSender(WriterSender&& other) noexcept : m_state(std::move(other.m_state)) {}

// The by-value parameter has already been counted or moved in. After the swap it carries the old
// queue, and its destructor gives up that queue's count.
WriterSender& WriterSender::operator=(WriterSender other) noexcept {
    std::swap(m_state, other.m_state);
    return *this;
}

WriterSender::~WriterSender() {
    if (!m_state) return;
    bool last = false;
    {
        std::lock_guard lock(m_state->mutex);
        last = --m_state->senders == 0;
    }
    // Only the last sender can turn the receiver's predicate true without a message, so only it
    // has to wake a waiting recv.
    if (last) m_state->has_message.notify_all();
}

TrySend WriterSender::try_send(WriterMsg msg) const {
    if (!m_state) return TrySend::Closed;
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) return TrySend::Closed;
        // With a capacity of 4096, a message arriving at size 4095 is queued and the next one gets
        // Full until the receiver takes something.
        if (m_state->queue.size() >= m_state->capacity) return TrySend::Full;
        m_state->queue.push_back(std::move(msg));
    }
    m_state->has_message.notify_one();
    return TrySend::Sent;
}

// Must not be called on the receiving thread: with a full queue nobody would be left to make room.
bool WriterSender::send(WriterMsg msg) const {
    if (!m_state) return false;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->has_room.wait(lock, [&] {
            return !m_state->receiver_alive || m_state->queue.size() < m_state->capacity;
        });
        // The wait ends for either reason, so the flag decides whether a slot was freed or the
        // queue was closed.
        if (!m_state->receiver_alive) return false;
        m_state->queue.push_back(std::move(msg));
    }
    m_state->has_message.notify_one();
    return true;
}

WriterReceiver::WriterReceiver(std::shared_ptr<detail::WriterQueueState> state) : m_state(std::move(state)) {}

WriterReceiver& WriterReceiver::operator=(WriterReceiver&& other) noexcept {
    if (this != &other) {
        // Closing first wakes the senders blocked on the queue being given up. The self check
        // keeps an assignment to itself from closing its own queue.
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}

WriterReceiver::~WriterReceiver() { close(); }

// Runs from both the destructor and the move assignment; the reset pointer makes a repeated call,
// or one on a moved-from receiver, do nothing.
void WriterReceiver::close() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        // Messages nobody will read are released now, not with the last sender.
        m_state->queue.clear();
    }
    // Every blocked sender has to give up, so all are woken here, whereas taking one message frees
    // one slot and wakes one.
    m_state->has_room.notify_all();
    m_state.reset();
}

namespace {

// The caller must hold the state's mutex.
std::optional<WriterMsg> take_front(detail::WriterQueueState& state) {
    if (state.queue.empty()) return std::nullopt;
    WriterMsg msg = std::move(state.queue.front());
    state.queue.pop_front();
    return msg;
}

}  // namespace

// Messages queued before the last sender went are still delivered, since the front is taken
// whatever ended the wait; an empty result therefore means the end. The receiver must not have
// been moved from.
std::optional<WriterMsg> WriterReceiver::recv() {
    std::optional<WriterMsg> msg;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->has_message.wait(lock, [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        msg = take_front(*m_state);
    }
    if (msg) m_state->has_room.notify_one();
    return msg;
}

// An empty result means either that the time ran out or that all senders are gone. In the second
// case it returns at once, so a loop around it cannot count on the timeout for its pace.
std::optional<WriterMsg> WriterReceiver::recv_for(std::chrono::milliseconds timeout) {
    std::optional<WriterMsg> msg;
    {
        std::unique_lock lock(m_state->mutex);
        m_state->has_message.wait_for(lock, timeout,
                                      [&] { return !m_state->queue.empty() || m_state->senders == 0; });
        msg = take_front(*m_state);
    }
    if (msg) m_state->has_room.notify_one();
    return msg;
}

std::optional<WriterMsg> WriterReceiver::try_recv() {
    std::optional<WriterMsg> msg;
    {
        std::lock_guard lock(m_state->mutex);
        msg = take_front(*m_state);
    }
    if (msg) m_state->has_room.notify_one();
    return msg;
}

// The size may already have changed when the caller reads it.
std::size_t WriterReceiver::size() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->queue.size();
}

WriterQueueEnds make_writer_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::WriterQueueState>(capacity);
    WriterSender sender(state);
    // The copy raises the sender count to 2, and the moves below keep it there. The receiver thus
    // sees the end only after control and every copy of the tap are gone.
    WriterSender control(sender);
    return WriterQueueEnds{
        .tap = MeetingTap{.sender = std::move(sender), .dropped = std::make_shared<std::atomic<std::uint64_t>>(0)},
        .control = std::move(control),
        .receiver = WriterReceiver(std::move(state)),
    };
}

std::uint64_t message_time_ms() {
    const auto now = clock::now_ms();
    // A negative clock value would wrap to a huge unsigned time if cast directly.
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void send_samples(const MeetingTap& tap, Channel channel, std::vector<float> samples) {
    send_samples_heard_at(tap, channel, message_time_ms(), std::move(samples));
}

void send_samples_heard_at(const MeetingTap& tap, Channel channel, std::uint64_t t_ms, std::vector<float> samples) {
    const auto sent = tap.sender.try_send(Samples{.channel = channel, .t_ms = t_ms, .samples = std::move(samples)});
    // Closed is not counted, so the counter reflects only buffers lost to a full queue. The add is
    // atomic because copies of the tap on several threads share the counter.
    if (sent == TrySend::Full) tap.dropped->fetch_add(1);
}

void send_source_rate(const MeetingTap& tap, Channel channel, std::uint32_t rate) {
    tap.sender.send(Rate{.channel = channel, .rate = rate});
}

void send_source_event(const MeetingTap& tap, Channel channel, std::string_view text) {
    send_source_error(tap, channel, std::string(text));
}

void send_source_error(const MeetingTap& tap, Channel channel, std::string text) {
    // The time is read before send may block, so the note carries the moment of the call, not the
    // moment room was found.
    tap.sender.send(SourceNote{.channel = channel, .t_ms = message_time_ms(), .text = std::move(text)});
}

namespace {

class MicrophoneSink final : public audio::MeetingSink {
public:
    explicit MicrophoneSink(MeetingTap tap) : m_tap(std::move(tap)) {}
    void send_samples(std::vector<float> samples) override {
        // The qualification is needed because the member of the same name hides the free function.
        recorder::send_samples(m_tap, Channel::Me, std::move(samples));
    }
    void send_earlier_samples(std::vector<float> samples, std::int64_t end_ms) override {
        recorder::send_samples_heard_at(m_tap, Channel::Me, end_ms > 0 ? static_cast<std::uint64_t>(end_ms) : 0,
                                        std::move(samples));
    }
    void send_source_rate(std::uint32_t sample_rate) override {
        recorder::send_source_rate(m_tap, Channel::Me, sample_rate);
    }

private:
    // Holds a counted sender, so the receiver does not see the end of the queue while this sink
    // lives.
    MeetingTap m_tap;
};

}  // namespace

std::shared_ptr<audio::MeetingSink> microphone_sink(MeetingTap tap) {
    return std::make_shared<MicrophoneSink>(std::move(tap));
}

}  // namespace vesk_lib::meetings::recorder
