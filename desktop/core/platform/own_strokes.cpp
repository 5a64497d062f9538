/*
 * Keeps simulated strokes in one queue under a mutex: record appends, withdraw takes back the
 * newest match, claim searches from the oldest. record and claim first drop expired entries from
 * the front, which works only while callers pass times that do not run backwards.
 */
#include "platform/own_strokes.h"

#include <algorithm>

namespace vesk::platform {

void OwnStrokes::record(Key key, KeyDirection direction, std::int64_t now_ms) {
    std::lock_guard lock(m_mutex);
    forget_expired(now_ms);
    Stroke stroke{.key = key, .direction = direction, .at_ms = now_ms, .awaited = {}};
    stroke.awaited.fill(true);
    m_strokes.push_back(stroke);
}

void OwnStrokes::withdraw(Key key, KeyDirection direction) {
    std::lock_guard lock(m_mutex);
    const auto latest = std::find_if(m_strokes.rbegin(), m_strokes.rend(), [&](const Stroke& stroke) {
        return stroke.key == key && stroke.direction == direction;
    });
    // base() of a reverse iterator points one element past the match, so std::next steps back onto
    // it before the erase.
    if (latest != m_strokes.rend()) m_strokes.erase(std::next(latest).base());
}

KeyOrigin OwnStrokes::claim(KeyReader reader, Key key, KeyDirection direction, std::int64_t now_ms) {
    const auto r = static_cast<std::size_t>(reader);
    std::lock_guard lock(m_mutex);
    forget_expired(now_ms);
    const auto awaited = [&](const Stroke& stroke) { return stroke.key == key && stroke.awaited[r]; };
    const auto copy_of = std::find_if(m_strokes.begin(), m_strokes.end(), [&](const Stroke& stroke) {
        return awaited(stroke) && stroke.direction == direction;
    });
    if (copy_of == m_strokes.end()) return KeyOrigin::Desktop;
    // Direction is left out here: claiming a release also gives up this reader's wait for an
    // earlier press of that key. The other reader's flag stays set.
    for (auto older = m_strokes.begin(); older != copy_of; ++older)
        if (awaited(*older)) older->awaited[r] = false;
    copy_of->awaited[r] = false;
    std::erase_if(m_strokes, [](const Stroke& stroke) {
        return std::none_of(stroke.awaited.begin(), stroke.awaited.end(), [](bool waiting) { return waiting; });
    });
    return KeyOrigin::Own;
}

void OwnStrokes::forget_expired(std::int64_t now_ms) {
    while (!m_strokes.empty() && now_ms - m_strokes.front().at_ms >= k_own_stroke_wait_ms) m_strokes.pop_front();
}

}  // namespace vesk::platform
