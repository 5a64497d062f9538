#pragma once
// A process-wide slot for one platform facility: the real one in the
// application, a fake in tests, null until one is installed.
//
// Threading: install() and get() are safe from any thread; the facility
// itself states its own contract.

#include <memory>
#include <mutex>

namespace vesk::platform {

template <class T>
class FacilitySlot {
public:
    // Answers the facility installed before, so a test can put it back.
    std::shared_ptr<T> install(std::shared_ptr<T> facility) {
        std::lock_guard lock(m_mutex);
        std::swap(m_facility, facility);
        return facility;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        return m_facility;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<T> m_facility;
};

}  // namespace vesk::platform
