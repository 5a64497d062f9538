#include "app_session.h"

namespace vesk_e2e {
namespace {

// The shared keyring and its bus end with the test program.
class KeyringEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Keyring::stop_all(); }
};

[[maybe_unused]] ::testing::Environment* const k_keyring_environment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

}  // namespace
}  // namespace vesk_e2e
