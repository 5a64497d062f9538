#include "dictation/glossary_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "api/glossary_term.h"
#include "dictation/service_requests.h"
#include "dictionary/store.h"
#include "util/file_write.h"

namespace vesk_lib::dictation {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_temporary_suffix = ".XXXXXX";

std::string errno_text() { return files::errno_text(errno); }
using files::write_all;

// The cached value, or null for a missing, unreadable or unparsable file.
Json read_cache(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// A list of texts under the key; empty when absent or of any other shape.
std::vector<std::string> texts_at(const Json& cache, std::string_view key) {
    const auto found = cache.find(key);
    if (found == cache.end() || !found->is_array()) return {};
    std::vector<std::string> texts;
    for (const Json& item : *found) {
        if (!item.is_string()) return {};
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

bool passes_roles(const api::GlossaryTerm& term, const std::vector<std::string>& user_roles) {
    if (user_roles.empty() || term.roles.empty()) return true;
    for (const std::string& role : term.roles)
        for (const std::string& mine : user_roles)
            if (role == mine) return true;
    return false;
}

}  // namespace

fs::path glossary_cache_path(const lib::AppState& state) { return state.data_dir / k_glossary_cache_name; }

Status write_glossary_cache(const fs::path& path, const Json& answer) {
    // The plain JSON type orders every object's keys by name.
    std::string text;
    try {
        text = nlohmann::json::parse(answer.dump()).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    std::string temporary = path.string() + std::string(k_temporary_suffix);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno_text());
    Status done = write_all(fd, text);
    if (done && ::fsync(fd) != 0) done = fail(errno_text());
    if (::close(fd) != 0 && done) done = fail(errno_text());
    if (done && ::rename(temporary.c_str(), path.c_str()) != 0) done = fail(errno_text());
    if (!done) ::unlink(temporary.c_str());
    return done;
}

}  // namespace vesk_lib::dictation

namespace vesk_lib {

// The dictionary lock is held for the whole build, so builds take their
// turn with each other and with every other use of the dictionary. The
// cache file needs no lock: it is only ever replaced whole.
api::GlossaryContext api::build_glossary_context(lib::AppState& state) {
    return state.with_dictionary([&](dictionary::store::DictionaryStore& store) {
        GlossaryContext context;
        const Json cache = dictation::read_cache(dictation::glossary_cache_path(state));
        if (cache.is_object()) {
            if (const auto found = cache.find("glossary"); found != cache.end()) {
                // One unreadable term discards the whole list.
                if (auto terms = deserialize_glossary_terms(*found)) context.glossary = std::move(*terms);
            }
            context.roles = dictation::texts_at(cache, "user_roles");
            std::erase_if(context.glossary,
                          [&](const GlossaryTerm& term) { return !dictation::passes_roles(term, context.roles); });
            if (const auto found = cache.find("user_profile"); found != cache.end()) context.profile = *found;
        }
        // A failed read has logged itself and marked the store for the
        // notice; the request goes without rules.
        if (auto rules = dictionary::store::active_rules(store)) {
            for (auto& rule : *rules)
                context.rules.push_back(
                    DictionaryRule{std::move(rule.spoken), std::move(rule.corrected), std::move(rule.source)});
        }
        return context;
    });
}

}  // namespace vesk_lib
