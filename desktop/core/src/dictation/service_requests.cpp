/*
 * Refuses early when there is no session token, then gathers the glossary context, the configured
 * language and, for a translate instruction, a target. All of it goes with the text into one
 * blocking "/rewrite" request whose outcome is handed straight back.
 */
#include "dictation/service_requests.h"

#include "session/session.h"
#include "config/settings.h"
#include "logging.h"

namespace vesk_lib::api {

Result<std::string> request_rewrite(lib::AppState& state, std::string_view text, std::string_view instruction,
                                    const std::optional<std::string>& screen_context) {
    auto token = auth::require_session_token(state);
    if (!token) return fail(std::string(k_auth_required));

    auto context = build_glossary_context(state);
    auto language = state.with_db([](db::Connection& c) { return config::load_app_config(c).language; });

    // Stays empty for every instruction but translate. A translation without a chosen pair takes
    // the default target, so its body still names one.
    std::optional<std::string> target;
    if (instruction == k_instruction_translate) {
        auto pair = translate_pair_slot().get();
        target = pair ? pair->second : std::string(k_default_translate_target);
        log::info(k_log_target, "[rewrite] instruction=translate target={}", *target);
    }
    auto body = rewrite_body(context, text, instruction, screen_context.value_or(""), language, target);
    log::info(k_log_target, "[rewrite] calling /rewrite ({} chars, instruction {} chars, glossary={}, dictionary={})",
              text.size(), instruction.size(), context.glossary.size(), context.rules.size());

    return send_rewrite(state.http_client, *token, std::move(body));
}

}  // namespace vesk_lib::api
