#pragma once
// One environment variable set, or unset, for the lifetime of a case; the
// previous value comes back at the end.

#include <cstdlib>
#include <optional>
#include <string>

namespace vesk_test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_previous = old;
        put(value);
    }
    ~ScopedEnv() { put(m_previous ? m_previous->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void put(const char* value) {
        if (value)
            setenv(m_name.c_str(), value, 1);
        else
            unsetenv(m_name.c_str());
    }

    std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace vesk_test
