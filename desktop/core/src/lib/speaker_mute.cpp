/*
 * Looks up the default output endpoint on every call and keeps none; a failed lookup and a failed
 * set share one error text.
 */
#include "lib/speaker_mute.h"

#include <fmt/format.h>

#include "audio/output_volume.h"

namespace vesk_lib::lib {

Status set_output_mute(bool mute) {
    auto volume = audio::inputs::default_output_endpoint_volume();
    if (!volume) return fail(fmt::format(fmt::runtime(k_output_mute_error), volume.error()));
    if (auto set = (*volume)->set_mute(mute); !set)
        return fail(fmt::format(fmt::runtime(k_output_mute_error), set.error()));
    return {};
}

}  // namespace vesk_lib::lib
