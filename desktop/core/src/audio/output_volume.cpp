#include "audio/output_volume.h"

namespace vesk_lib::audio::inputs {

Result<std::shared_ptr<vesk::platform::OutputVolume>> default_output_endpoint_volume() {
    auto host = vesk::platform::audio_host();
    if (!host) return fail(std::string(k_no_audio_host_error));
    auto volume = host->default_output_volume();
    if (!volume) return fail(volume.error());
    // A layer that reports success without a control has still failed.
    if (!*volume) return fail(std::string(k_no_audio_host_error));
    return *volume;
}

}  // namespace vesk_lib::audio::inputs
