#pragma once
// A program starter for tests: it starts nothing, records every program it
// was asked to start with its arguments, and knows only the programs the
// test installed. A test can make every start of an installed program fail.
//
// Threading: every member is safe from any thread.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/programs.h"

namespace vesk::platform {

class FakeProgramStarter final : public ProgramStarter {
public:
    struct Start {
        std::string program;
        std::vector<std::string> arguments;
        bool operator==(const Start&) const = default;
    };

    std::expected<void, StartFailure> start_detached(std::string_view program,
                                                     const std::vector<std::string>& arguments) override;

    // Makes a program of that name known, as if it were on the search path.
    void install(std::string program);
    // Every later start of an installed program fails with the text.
    void refuse_starts(std::string message);
    // The programs started so far, in order.
    std::vector<Start> started() const;

private:
    mutable std::mutex m_mutex;
    std::set<std::string, std::less<>> m_installed;
    std::optional<std::string> m_refusal;
    std::vector<Start> m_started;
};

}  // namespace vesk::platform
