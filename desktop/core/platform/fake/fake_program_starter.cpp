/*
 * Checks a requested start against the installed names and the optional refusal, and logs it only
 * when both let it pass.
 */
#include "platform/fake/fake_program_starter.h"

namespace vesk::platform {

std::expected<void, StartFailure> FakeProgramStarter::start_detached(std::string_view program,
                                                                     const std::vector<std::string>& arguments) {
    std::lock_guard lock(m_mutex);
    // Comes before the refusal, so an unknown program reports NotInstalled even while starts are
    // being refused. Neither kind of failure is added to the log.
    if (!m_installed.contains(program))
        return std::unexpected(StartFailure{StartFailure::Reason::NotInstalled, std::string(program) + " is not installed"});
    if (m_refusal) return std::unexpected(StartFailure{StartFailure::Reason::Refused, *m_refusal});
    m_started.push_back({std::string(program), arguments});
    return {};
}

void FakeProgramStarter::install(std::string program) {
    std::lock_guard lock(m_mutex);
    m_installed.insert(std::move(program));
}

void FakeProgramStarter::refuse_starts(std::string message) {
    std::lock_guard lock(m_mutex);
    m_refusal = std::move(message);
}

std::vector<FakeProgramStarter::Start> FakeProgramStarter::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

}  // namespace vesk::platform
