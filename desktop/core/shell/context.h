#pragma once
// The fixed description of the application the shell is built from:
// identity, the configured windows, the plug-in settings, the default icon,
// the capability that gates the shell's own operations, and the assets.
//
// Threading: built once before the application, then read-only from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace vesk::shell {

class AssetProvider;

struct Identity {
    std::string product_name;
    std::string version;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string identifier;  // names the per-user data and log directories
    std::string description;
    std::vector<std::string> authors;
    std::string package_name;
};

struct UpdaterConfig {
    std::string endpoint;        // with {{target}}, {{arch}} and {{current_version}}
    std::string pubkey_base64;   // minisign public key file, Base64 of its two lines
};

// Which of the shell's own operations ("family|operation") pages may call,
// from which window labels, and which addresses the opener may open.
struct Capability {
    std::vector<std::string> windows;      // whole-label patterns, no wildcards
    std::vector<std::string> operations;   // "log|log", "event|emit", ...
    std::vector<std::string> opener_scope; // "mailto:*", "https://*", ...

    // True when a page of window `label` may call `operation`; only pages
    // the application serves itself are granted anything.
    bool allows(const std::string& label, bool own_origin, const std::string& operation) const;
    // The opener's address rule: the URL must match one of the scope patterns.
    bool opener_allows(const std::string& url) const;
};

struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Context {
    Identity identity;
    std::vector<platform::WindowOptions> windows;
    std::string deep_link_scheme;
    UpdaterConfig updater;
    Capability capability;
    Icon default_window_icon;
    std::vector<std::string> packaging_icons;
    std::string dev_url;  // development builds only; never contacted by a release build
    std::shared_ptr<const AssetProvider> assets;
};

}  // namespace vesk::shell
