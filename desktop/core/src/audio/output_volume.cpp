#include "audio/output_volume.h"

namespace vesk_lib::audio::inputs {

namespace {

using Volume = std::shared_ptr<vesk::platform::OutputVolume>;

// Asks the process's audio host for a control, if there is a host.
template <class Ask>
Result<Volume> ask_host(Ask&& ask) {
    auto host = vesk::platform::audio_host();
    if (!host) return fail(std::string(k_no_audio_host_error));
    auto volume = ask(*host);
    if (!volume) return fail(volume.error());
    // A layer that reports success without a control has still failed.
    if (!*volume) return fail(std::string(k_no_audio_host_error));
    return *volume;
}

}  // namespace

Result<Volume> default_output_endpoint_volume() {
    return ask_host([](vesk::platform::AudioHost& host) { return host.default_output_volume(); });
}

Result<Volume> output_endpoint_volume(const std::string& identity) {
    if (identity.empty()) return default_output_endpoint_volume();
    return ask_host([&](vesk::platform::AudioHost& host) { return host.output_volume(identity); });
}

}  // namespace vesk_lib::audio::inputs
