#pragma once
// The application context: identity, the configured main window, plug-in
// settings (deep-link scheme, update feed and signature key), icons, the
// capability that gates the shell's own operations, and the embedded
// front-end assets.
//
// Threading: built once at start-up on its own thread; read-only afterwards.

#include <memory>
#include <span>

#include "shell/assets.h"
#include "shell/context.h"

namespace vesk_lib::lib {

// Host of the maker's service; the update feed lives on the same host.
inline constexpr const char* k_service_host = "api.vesk.app";

std::shared_ptr<vesk::shell::Context> generated_context(std::span<const vesk::shell::EmbeddedAsset> assets);

// The icon drawn for windows and the tray: a terracotta disc with a light
// waveform, at any size.
vesk::shell::Icon draw_app_icon(std::uint32_t size);

}  // namespace vesk_lib::lib
