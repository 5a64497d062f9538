/*
 * Swaps a process-wide variable in the constructor and puts it back in the destructor; a null
 * value unsets it, an empty text does not.
 */
#pragma once
// VESK_FEATURES set, or unset, for the lifetime of one case.

#include <cstdlib>
#include <optional>
#include <string>

namespace vesk_test {

class FeaturesEnv {
public:
    explicit FeaturesEnv(const char* value) {
        // Copied at once, since setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv("VESK_FEATURES")) m_previous = old;
        if (value)
            setenv("VESK_FEATURES", value, 1);
        else
            unsetenv("VESK_FEATURES");
    }
    ~FeaturesEnv() {
        if (m_previous)
            setenv("VESK_FEATURES", m_previous->c_str(), 1);
        else
            unsetenv("VESK_FEATURES");
    }
    FeaturesEnv(const FeaturesEnv&) = delete;
    FeaturesEnv& operator=(const FeaturesEnv&) = delete;

private:
    // Empty when the variable was unset.
    std::optional<std::string> m_previous;
};

}  // namespace vesk_test
