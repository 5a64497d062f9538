// The checks of addresses that come from outside: the arguments of a later
// launch (deep links of the "vesk" scheme), the sign-in page the service
// names and its start and poll answers, and the links a page asks to open.
//
// Input: byte 0 and 1 are an answer's status, byte 2 bit 0 whether the
// service's own address is plain http; the rest are parts apart by NUL
// bytes: a later launch's arguments, each also taken as an address to open
// and as a sign-in page address, the first also as the body of a start and
// of a poll answer.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "auth/sign_in.h"
#include "commands/app_commands.h"
#include "commands/sound_settings.h"
#include "startup/lifecycle.h"
#include "util/json.h"

using namespace vesk_lib;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// What is_web_address promises about an address it lets through.
void check_web_address(std::string_view url, std::string_view base) {
    if (!auth::is_web_address(url, base)) return;
    const bool https = url.starts_with(auth::k_https_scheme);
    const bool http = url.starts_with(auth::k_http_scheme) && base.starts_with(auth::k_http_scheme);
    if (!https && !http) fail("a sign-in page of another scheme passed", url);
    if (url.size() == (https ? auth::k_https_scheme.size() : auth::k_http_scheme.size()))
        fail("a sign-in page with nothing after the scheme passed", url);
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) fail("a sign-in page with a blank or control character passed", url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const long status = data[0] | data[1] << 8;
    const std::string base = (data[2] & 1) ? "http://127.0.0.1:8080" : "https://api.example.test";
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::vector<std::string> args{"vesk"};
    for (;;) {
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    // A later launch shows the main window unless it carries a deep link
    // other than the sign-in's return.
    bool any_link = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool scheme = a.size() >= 5;
        for (std::size_t k = 0; scheme && k < 5; ++k) scheme = std::tolower(static_cast<unsigned char>(a[k])) == "vesk:"[k];
        if (scheme && a != lib::k_signed_in_link && a != std::string(lib::k_signed_in_link) + "/") any_link = true;
    }
    if (lib::second_launch_shows_window(args) == any_link)
        fail("a later launch's window decision is wrong", args.size() > 1 ? args[1] : "");

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (lib::is_openable_link(a)) {
            const auto scheme = std::string_view(a).substr(0, a.find(':'));
            bool listed = false;
            for (auto s : lib::k_link_schemes) listed = listed || s == scheme;
            if (!listed) fail("a link of another scheme may be opened", a);
        }
        (void)lib::is_sound_settings_address(a);
        check_web_address(a, base);
        (void)auth::provider_text(a);
    }

    // The start and the poll answers with the first part as the body.
    api::Response response;
    response.status = status;
    response.body = args[1];
    const auto decision = auth::decide_start(api::HttpResult<api::Response>(response), base);
    if (decision.ticket) {
        if (status != 200) fail("a ticket from an answer that is not 200", std::to_string(status));
        if (decision.ticket->ticket_id.empty() || decision.ticket->code.empty())
            fail("a ticket without its id or code", response.body);
        if (!auth::is_web_address(decision.ticket->url, base)) fail("a ticket whose page is no web address", decision.ticket->url);
        if (decision.address_refused) fail("a ticket refused for its address", response.body);
    }
    const Json body = Json::parse(response.body, nullptr, false);
    const auto poll = auth::parse_auth_poll_answer(static_cast<std::uint16_t>(status),
                                                   body.is_discarded() ? Json(nullptr) : body);
    if (const auto* done = std::get_if<auth::PollComplete>(&poll)) {
        if (status != 200) fail("a sign-in complete from an answer that is not 200", std::to_string(status));
        if (done->token.empty()) fail("a sign-in complete without a token", response.body);
    }
    return 0;
}
