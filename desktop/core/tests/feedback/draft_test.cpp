// The feedback draft's rules: size limits by type, types by file name,
// names as shown, replacement of voice notes and recordings, the limit of
// six items, restoring after a failed send, and the pieces of an upload's
// headers.
#include "feedback/draft.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ulid.h"

namespace vesk_lib::feedback_capture {
namespace {

constexpr std::uint64_t k_mib = 1'048'576;

TEST(FeedbackDraftRules, SizeLimitFollowsTheTopLevelTypeOrTheExactType) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"image/png", 10 * k_mib},
        {"image/svg+xml", 10 * k_mib},
        {"image", 10 * k_mib},  // no "/": the whole text is the top-level type
        {"audio/ogg", 10 * k_mib},
        {"video/webm", 50 * k_mib},
        {"text/plain", k_mib},
        {"application/pdf", 10 * k_mib},
        {"Image/PNG", std::nullopt},
        {"text/html", std::nullopt},
        {"text/plain;charset=utf-8", std::nullopt},
        {"application/x-msdownload", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [mime, limit] : cases) EXPECT_EQ(size_limit_for_mime(mime), limit) << mime;
}

TEST(FeedbackDraftRules, TypeByNameReadsTheLastExtensionWithoutCase) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"shot.png", "image/png"},     {".png", "image/png"},         {"REPORT.LOG", "text/plain"},
        {"a.tar.JPEG", "image/jpeg"},  {"note.opus", "audio/ogg"},    {"clip.mov", "video/quicktime"},
        {"notes.", std::nullopt},      {"README", std::nullopt},      {"setup.exe", std::nullopt},
        {"png.", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for_extension(name), mime) << name;
}

TEST(FeedbackDraftRules, NamesLoseControlCharactersAndKeepEightyCharacters) {
    EXPECT_EQ(clean_name("my\tnotes\n.txt"), "mynotes.txt");
    EXPECT_EQ(clean_name("a\x7f" "b\xc2\x85" "c"), "abc");  // DEL and U+0085
    EXPECT_EQ(clean_name(std::string(100, 'x')), std::string(80, 'x'));
    // Characters, not bytes: 100 two-byte letters keep 80 of them whole.
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "\xc3\xa4";
    EXPECT_EQ(clean_name(umlauts), umlauts.substr(0, 160));
    // Removed control characters do not count towards the 80.
    EXPECT_EQ(clean_name(std::string(10, '\n') + std::string(85, 'y')), std::string(80, 'y'));
}

class FeedbackDraftAdd : public ::testing::Test {
protected:
    Result<AttachmentInfo> add(AttachmentRole role, std::string mime = "image/png", std::string data = "data",
                               std::string name = "item.png") {
        return add_to_draft(m_draft, role, name, mime, std::move(data), std::nullopt, false);
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& item : m_draft.items) out.push_back(item.info.id);
        return out;
    }
    std::vector<AttachmentRole> roles() const {
        std::vector<AttachmentRole> out;
        for (const auto& item : m_draft.items) out.push_back(item.info.role);
        return out;
    }

    FeedbackDraft m_draft;
};

TEST_F(FeedbackDraftAdd, MakesTheDescriptionFromWhatItWasGiven) {
    auto added = add_to_draft(m_draft, AttachmentRole::voice, "voice\tnote.ogg", "audio/ogg", "abcde", 1500, true);
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(ulid::is_valid(added->id)) << added->id;
    EXPECT_EQ(added->name, "voicenote.ogg");
    EXPECT_EQ(added->mime, "audio/ogg");
    EXPECT_EQ(added->bytes, 5u);
    EXPECT_EQ(added->duration_ms, 1500u);
    EXPECT_TRUE(added->silent);
    ASSERT_EQ(m_draft.items.size(), 1u);
    EXPECT_EQ(m_draft.items[0].data, "abcde");
    EXPECT_EQ(info_json(*added).dump(),
              R"({"id":")" + added->id +
                  R"(","role":"voice","name":"voicenote.ogg","mime":"audio/ogg","bytes":5,"duration_ms":1500,"silent":true})");
    auto file = add(AttachmentRole::file);
    ASSERT_TRUE(file);
    EXPECT_EQ(info_json(*file)["duration_ms"], nullptr);
    EXPECT_NE(file->id, added->id);
}

TEST_F(FeedbackDraftAdd, RefusesWhatIsNotAllowedAndLeavesTheDraftAsItWas) {
    ASSERT_TRUE(add(AttachmentRole::file));
    const auto before = ids();
    struct Case {
        std::string mime;
        std::size_t size;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"application/zip", 10, "unsupported_type"},
        {"image/png", 0, "empty_file"},
        {"image/png", 10 * k_mib + 1, "too_large:10"},
        {"video/mp4", 50 * k_mib + 1, "too_large:50"},
        {"text/plain", k_mib + 1, "too_large:1"},
        {"application/pdf", 10 * k_mib + 1, "too_large:10"},
    };
    for (const auto& c : cases) {
        auto refused = add(AttachmentRole::file, c.mime, std::string(c.size, 'x'));
        ASSERT_FALSE(refused) << c.mime;
        EXPECT_EQ(refused.error(), c.error) << c.mime << " " << c.size;
    }
    EXPECT_EQ(ids(), before);
    // Exactly the limit is accepted.
    EXPECT_TRUE(add(AttachmentRole::file, "image/png", std::string(10 * k_mib, 'x')));
    EXPECT_TRUE(add(AttachmentRole::file, "text/plain", std::string(k_mib, 'x')));
}

TEST_F(FeedbackDraftAdd, ASecondVoiceNoteOrRecordingReplacesTheFirstEvenInAFullDraft) {
    for (auto role : {AttachmentRole::voice, AttachmentRole::recording}) {
        SCOPED_TRACE(role_text(role));
        m_draft.items.clear();
        auto first = add(role);
        ASSERT_TRUE(first);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(add(AttachmentRole::screenshot));
        ASSERT_EQ(m_draft.items.size(), 6u);
        EXPECT_EQ(add(AttachmentRole::screenshot).error(), "too_many");

        auto second = add(role);
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(second->id, first->id);
        ASSERT_EQ(m_draft.items.size(), 6u);
        EXPECT_EQ(m_draft.items.back().info.id, second->id);
        EXPECT_EQ(std::ranges::count(roles(), role), 1);
    }
}

TEST_F(FeedbackDraftAdd, ARefusedVoiceNoteLeavesBothNotesOfAnOverfullRestoredDraft) {
    // A send took a voice note and five screenshots; meanwhile the user
    // recorded another note and added a screenshot. The failed send puts
    // back eight items holding two voice notes.
    ASSERT_TRUE(add(AttachmentRole::voice));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(add(AttachmentRole::screenshot));
    std::vector<Attachment> taken = std::exchange(m_draft.items, {});
    ASSERT_TRUE(add(AttachmentRole::voice));
    ASSERT_TRUE(add(AttachmentRole::screenshot));
    restore_draft(m_draft, std::move(taken));
    ASSERT_EQ(m_draft.items.size(), 8u);
    const auto before = ids();

    // Without the two notes six would remain: no room, so nothing is removed.
    auto refused = add(AttachmentRole::voice);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too_many");
    EXPECT_EQ(ids(), before);

    // A recording has no earlier one to replace: refused as well.
    EXPECT_EQ(add(AttachmentRole::recording).error(), "too_many");
    EXPECT_EQ(ids(), before);

    // Once one screenshot is gone, five would remain: both notes give way to the new one.
    std::erase_if(m_draft.items, [](const Attachment& a) { return a.info.role == AttachmentRole::screenshot; });
    ASSERT_TRUE(add(AttachmentRole::screenshot));
    ASSERT_TRUE(add(AttachmentRole::screenshot));
    ASSERT_TRUE(add(AttachmentRole::screenshot));
    ASSERT_EQ(m_draft.items.size(), 5u);
    auto replaced = add(AttachmentRole::voice);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(std::ranges::count(roles(), AttachmentRole::voice), 1);
    EXPECT_EQ(m_draft.items.size(), 4u);
}

TEST_F(FeedbackDraftAdd, RestoringPutsTheTakenItemsBeforeThoseAddedDuringTheSend) {
    auto a = add(AttachmentRole::file);
    auto b = add(AttachmentRole::voice);
    std::vector<Attachment> taken = std::exchange(m_draft.items, {});
    auto c = add(AttachmentRole::screenshot);
    auto d = add(AttachmentRole::voice);
    restore_draft(m_draft, std::move(taken));
    EXPECT_EQ(ids(), (std::vector<std::string>{a->id, b->id, c->id, d->id}));
    EXPECT_EQ(m_draft.items[0].data, "data");
}

TEST(FeedbackDraftHeaders, NamesArePercentDecodedLeniently) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%20b.png", "a b.png"},
        {"%c3%A4.txt", "\xc3\xa4.txt"},
        {"100%.txt", "100%.txt"},
        {"50%zz%4", "50%zz%4"},
        {"a+b", "a+b"},
        {"%ff.png", "\xef\xbf\xbd.png"},  // an invalid byte reads as U+FFFD
        {"", ""},
    };
    for (const auto& [raw, decoded] : cases) EXPECT_EQ(percent_decode_name(raw), decoded) << raw;
}

TEST(FeedbackDraftHeaders, RolesDurationsAndUnprintableValues) {
    EXPECT_EQ(role_from_header("voice"), AttachmentRole::voice);
    EXPECT_EQ(role_from_header("screenshot"), AttachmentRole::screenshot);
    EXPECT_EQ(role_from_header("recording"), AttachmentRole::recording);
    for (auto other : {"file", "Voice", "", "voice "}) EXPECT_EQ(role_from_header(other), AttachmentRole::file);

    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> durations = {
        {"", std::nullopt},        {"250", 250u},      {"+250", 250u},          {"-5", std::nullopt},
        {"++5", std::nullopt},     {"+", std::nullopt}, {"12ms", std::nullopt}, {" 5", std::nullopt},
        {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, value] : durations) EXPECT_EQ(duration_from_header(text), value) << text;

    const vesk::shell::Headers headers = {{"X-Mime", "image/png"}, {"x-name", "caf\xc3\xa9"}, {"x-role", "a\tb"}};
    EXPECT_EQ(header_value(headers, "x-mime"), "image/png");
    EXPECT_EQ(header_value(headers, "x-name"), "");
    EXPECT_EQ(header_value(headers, "x-role"), "a\tb");
    EXPECT_EQ(header_value(headers, "x-duration-ms"), "");
}

}  // namespace
}  // namespace vesk_lib::feedback_capture
