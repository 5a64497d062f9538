#pragma once
// Starting a program of the desktop's own (a settings panel, say) that
// runs on beside us: the program is named by us, found on the search path
// and given its arguments exactly as they are, without a shell that could
// read anything into them.
//
// Implementations: platform/linux (posix_spawn) and platform/fake (records
// what it was asked to start; programs are installed by the test).
//
// Threading: every member is safe from any thread and returns without
// waiting for the started program.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

struct StartFailure {
    enum class Reason : std::uint8_t {
        // No executable file of that name in any folder of the search path.
        NotInstalled,
        // It was found but the system refused to start it.
        Refused,
    };
    Reason reason = Reason::Refused;
    std::string message;
};

class ProgramStarter {
public:
    virtual ~ProgramStarter() = default;

    // Starts `program`, a bare name (no "/") looked up in the absolute
    // folders of PATH, with `arguments` after it, and returns once it is
    // running. The program gets nothing of ours but the environment: its
    // standard streams are /dev/null, no other descriptor is inherited,
    // it has a session of its own and "/" as its working folder. It is
    // reaped when it ends, so it never lingers as a zombie.
    virtual std::expected<void, StartFailure> start_detached(std::string_view program,
                                                             const std::vector<std::string>& arguments) = 0;
};

void install_program_starter(std::shared_ptr<ProgramStarter> starter);
std::shared_ptr<ProgramStarter> program_starter();

}  // namespace vesk::platform
