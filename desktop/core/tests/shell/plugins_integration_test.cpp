// The shell's plug-ins: single instance over its socket, start at log-in,
// and the updater's feed rules and staging of verified packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/plugins/basic.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/updater.h"
#include "shell/process_args.h"
#include "support/file_size_limit.h"
#include "support/minisign_signer.h"
#include "support/service_double.h"
#include "support/shell_harness.h"

using namespace vesk;
using shell::plugins::SingleInstance;
using ::testing::ElementsAre;
using vesk::shell::Json;

TEST(SingleInstancePlugin, ALaterLaunchHandsItsArgumentsToTheFirstAndEnds) {
    vesk_test::ShellHarness first;
    // Carries the arguments from the first instance's callback to the test body. It can be set
    // only once, so a second hand-over would throw.
    std::promise<std::pair<std::vector<std::string>, std::string>> received;
    first.builder.plugin(std::make_shared<SingleInstance>(
        [&](const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
            EXPECT_TRUE(app.on_main_thread());
            received.set_value({args, cwd});
        }));
    // start() returns an empty string on success and the error text otherwise.
    ASSERT_EQ(first.start(), "");

    // The second launch shares the runtime folder and identifier.
    vesk_test::ShellHarness second;
    // Sharing the folder makes both instances use the same socket; the changed paths are then
    // given to the builder again.
    second.paths.runtime_dir = first.paths.runtime_dir;
    second.builder.paths(second.paths);
    bool ended = false;
    // The second launch needs no handler for arguments. Its other callback only sets a flag, so
    // the test process goes on and can check it.
    second.builder.plugin(std::make_shared<SingleInstance>(nullptr, [&] { ended = true; }));
    // These are arrays because argv takes pointers to writable characters, which string literals
    // are not.
    char arg0[] = "/usr/bin/vesk", arg1[] = "--toggle";
    char* argv[] = {arg0, arg1};
    shell::set_process_args(2, argv);
    // Left set, the arguments would make a later restart in this process
    // re-execute the test program.
    struct ForgetArgs {
        // As a destructor it also runs when a failed ASSERT leaves the test early.
        ~ForgetArgs() { shell::set_process_args(0, nullptr); }
    } forget_args;
    EXPECT_EQ(second.start(), "plug-in single-instance: another instance is running");
    EXPECT_TRUE(ended);

    auto f = received.get_future();
    // The wait is limited, so a lost hand-over fails the test after five seconds instead of
    // hanging it in get().
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [args, cwd] = f.get();
    EXPECT_THAT(args, ElementsAre("/usr/bin/vesk", "--toggle"));
    EXPECT_FALSE(cwd.empty());
}

TEST(SingleInstancePlugin, AStaleSocketFromACrashedRunIsReplaced) {
    vesk_test::ShellHarness h;
    // The folder is made by hand, open to its owner only, because the leftover file has to be in
    // place before start().
    std::filesystem::create_directories(h.paths.runtime_dir);
    std::filesystem::permissions(h.paths.runtime_dir, std::filesystem::perms::owner_all);
    // A plain empty file stands in for the dead socket: the path exists, but nobody answers a
    // connection to it.
    vesk_test::write_file(SingleInstance::socket_path(h.paths, h.context->identity.identifier), "");
    bool ended = false;
    h.builder.plugin(std::make_shared<SingleInstance>(nullptr, [&] { ended = true; }));
    EXPECT_EQ(h.start(), "");
    // The leftover must not be taken for a running instance, so this launch goes on and is not
    // told to end.
    EXPECT_FALSE(ended);
}

TEST(AutostartPlugin, EntryIsWrittenQuotedAndRemoved) {
    vesk_test::TempDir dir;
    // Sends the autostart entry to the temporary folder instead of the user's real configuration.
    // The setting holds for the whole process, so it is taken back at the end.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    shell::Identity id;
    id.identifier = "com.plinox.vesk.test";
    id.product_name = "Vesk";
    id.description = "Desktop voice-to-text dictation tool";
    EXPECT_FALSE(*shell::plugins::AutostartPlugin::is_enabled(id));
    // The space in the path is the point: without quotes, Exec would be split and /opt/my taken as
    // the program.
    ASSERT_TRUE(shell::plugins::AutostartPlugin::enable(id, "/opt/my apps/vesk", {}));
    EXPECT_TRUE(*shell::plugins::AutostartPlugin::is_enabled(id));
    auto text = vesk_test::read_file(dir / "autostart/com.plinox.vesk.test.desktop");
    // The line break right after the closing quote also shows that an empty argument list adds
    // nothing to the command.
    EXPECT_THAT(text, ::testing::HasSubstr("Exec=\"/opt/my apps/vesk\"\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("Type=Application\n"));
    ASSERT_TRUE(shell::plugins::AutostartPlugin::disable(id));
    EXPECT_FALSE(*shell::plugins::AutostartPlugin::is_enabled(id));
    unsetenv("XDG_CONFIG_HOME");
}

TEST(UpdaterFeed, AddressVersionsAndAnswers) {
    using shell::plugins::UpdaterPlugin;
    auto url = UpdaterPlugin::feed_url("https://api.vesk.app/update/{{target}}-{{arch}}/{{current_version}}", "1.10.18");
    // The architecture depends on the machine that runs the test, so the pattern leaves it open
    // and fixes only the system and the version.
    EXPECT_THAT(url, ::testing::MatchesRegex("https://api.vesk.app/update/linux-[a-z0-9_]+/1.10.18"));

    struct VersionCase {
        const char* candidate;
        bool newer;
    };
    // Parts compare as numbers: 1.9.99 is older than 1.10.18 because 9 is less than 10, though as
    // text it would sort higher. A leading v is accepted, and text that is no version never counts
    // as newer.
    for (auto [candidate, newer] : {VersionCase{"1.10.19", true}, VersionCase{"1.11.0", true}, VersionCase{"2.0.0", true},
                                    VersionCase{"1.10.18", false}, VersionCase{"1.9.99", false},
                                    VersionCase{"v1.10.20", true}, VersionCase{"banana", false}}) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ(UpdaterPlugin::is_newer(candidate, "1.10.18"), newer);
    }

    // The result has two layers: the outer one says whether the feed could be read, the inner one
    // whether it offers an update. Status 204 is a good answer with no update.
    EXPECT_EQ(*UpdaterPlugin::parse_feed(204, "", "1.10.18"), std::nullopt);
    auto update = UpdaterPlugin::parse_feed(
        200, R"({"version":"1.11.0","notes":"Faster.","url":"https://x/p.pkg","signature":"c2ln"})", "1.10.18");
    // Both layers are checked before the update is read.
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->version, "1.11.0");
    EXPECT_EQ((*update)->notes, "Faster.");
    // A complete offer of the version already running is no update and no error.
    EXPECT_EQ(*UpdaterPlugin::parse_feed(200, R"({"version":"1.10.18","url":"u","signature":"s"})", "1.10.18"),
              std::nullopt);
    EXPECT_EQ(UpdaterPlugin::parse_feed(500, "", "1.10.18").error(), "update feed answered status 500");
    EXPECT_EQ(UpdaterPlugin::parse_feed(200, R"({"version":"1.11.0"})", "1.10.18").error(), "update feed: missing url");
    // The optional texts: null reads as left out, another kind is refused.
    auto bare = UpdaterPlugin::parse_feed(
        200, R"({"version":"1.11.0","notes":null,"pub_date":null,"url":"https://x/p.pkg","signature":"c2ln"})", "1.10.18");
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->notes, "");
    EXPECT_EQ(UpdaterPlugin::parse_feed(200, R"({"version":"1.11.0","notes":5,"url":"u","signature":"s"})", "1.10.18")
                  .error(),
              "update feed: notes is not text");
    EXPECT_EQ(UpdaterPlugin::parse_feed(200, R"({"version":"1.11.0","pub_date":[],"url":"u","signature":"s"})",
                                        "1.10.18")
                  .error(),
              "update feed: pub_date is not text");
}

TEST(UpdaterFeed, TheSignatureNamesTheVersionAndThePackageComesOverHttps) {
    using shell::plugins::UpdaterPlugin;
    struct CommentCase {
        const char* trusted_comment;
        std::optional<std::string> version;
    };
    for (const auto& c : {
             CommentCase{"timestamp:1765000000\tfile:vesk_1.11.0_amd64.deb", "1.11.0"},
             CommentCase{"timestamp:1765000000\tfile:vesk-1.11.0.pkg", "1.11.0"},
             CommentCase{"timestamp:1765000000\tfile:vesk-2.0.10-x86_64.AppImage.tar.gz", "2.0.10"},
             CommentCase{"timestamp:1765000000\tversion:1.12.3\tfile:vesk_1.11.0_amd64.deb", "1.12.3"},
             CommentCase{"timestamp:1765000000\tversion:latest\tfile:vesk_1.11.0_amd64.deb", std::nullopt},
             CommentCase{"timestamp:1765000000\tfile:vesk.pkg", std::nullopt},
             CommentCase{"timestamp:1765000000\tfile:vesk-1.11.pkg", std::nullopt},
             CommentCase{"timestamp:1765000000\tfile:vesk-1.11.0.4.pkg", std::nullopt},
             CommentCase{"timestamp:1765000000", std::nullopt},
             CommentCase{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.trusted_comment);
        EXPECT_EQ(UpdaterPlugin::signed_version(c.trusted_comment), c.version);
    }

    struct UrlCase {
        const char* endpoint;
        const char* package;
        bool allowed;
    };
    // An https endpoint demands an https package, on whatever host, and the scheme is compared
    // without regard to case. A plain http package passes in the case where the endpoint is plain
    // http itself. A relative address is refused.
    for (const auto& c : {
             UrlCase{"https://api.vesk.app/update", "https://cdn.example.org/vesk.pkg", true},
             UrlCase{"https://api.vesk.app/update", "http://cdn.example.org/vesk.pkg", false},
             UrlCase{"https://api.vesk.app/update", "HTTP://api.vesk.app/vesk.pkg", false},
             UrlCase{"https://api.vesk.app/update", "ftp://api.vesk.app/vesk.pkg", false},
             UrlCase{"https://api.vesk.app/update", "file:///tmp/vesk.pkg", false},
             UrlCase{"https://api.vesk.app/update", "vesk.pkg", false},
             UrlCase{"http://127.0.0.1:8080/update", "http://127.0.0.1:8080/vesk.pkg", true},
             UrlCase{"http://127.0.0.1:8080/update", "https://cdn.example.org/vesk.pkg", true},
         }) {
        SCOPED_TRACE(std::string(c.endpoint) + " -> " + c.package);
        EXPECT_EQ(UpdaterPlugin::package_url_allowed(c.endpoint, c.package), c.allowed);
    }
}

TEST(UpdaterPlugin, InstallingIsRefusedOnThisPlatform) {
    vesk_test::ShellHarness h;
    // The operation is added to the capability's list, so that the refusal checked below is the
    // plug-in's own answer about the platform.
    h.context->capability.operations.push_back("updater|install");
    h.builder.plugin(std::make_shared<shell::plugins::UpdaterPlugin>());
    ASSERT_EQ(h.start(), "");
    EXPECT_THAT(h.call("main", "plugin:updater|install"),
                ::testing::HasSubstr(R"("error":"installing update packages is not supported on this platform")"));
}

namespace {

// The trusted comment of a 1.11.0 package as the release signs it.
constexpr const char* k_signed_1_11 = "timestamp:1765000000\tfile:vesk_1.11.0_amd64.pkg";

// An application whose updater asks a feed double; the feed offers 1.11.0 and
// serves its package signed by `signer`.
struct UpdaterRig {
    // Declared before the harness and so destroyed after it: the application is gone before the
    // feed it talks to.
    vesk_test::ServiceDouble feed;
    vesk_test::Signer signer;
    vesk_test::ShellHarness h;
    const std::string package = "package bytes of v1.11.0";

    // Sets the address, key and operations but does not start the application, so a test can first
    // prepare the feed's answers and then call start().
    UpdaterRig() {
        h.context->updater.endpoint = feed.base_url() + "/update/{{target}}-{{arch}}/{{current_version}}";
        // The application trusts this signer's key, so a package signed by another one has to
        // fail.
        h.context->updater.pubkey_base64 = vesk_test::b64(signer.public_file());
        for (const char* op : {"updater|check", "updater|download_and_install"})
            h.context->capability.operations.push_back(op);
        h.builder.plugin(std::make_shared<shell::plugins::UpdaterPlugin>());
    }

    void offer(const std::string& version, const std::string& signature) {
        // The route is built by the same function that the updater uses, from the path part alone.
        // On a 64-bit PC it would be /update/linux-x86_64/1.10.18, whatever the port of the feed.
        feed.set_default(shell::plugins::UpdaterPlugin::feed_url("/update/{{target}}-{{arch}}/{{current_version}}",
                                                                 "1.10.18"),
                         vesk_test::Reply::json(200, Json{{"version", version},
                                                          {"notes", "Faster start-up\n- Quicker pill"},
                                                          {"url", feed.base_url() + "/pkg"},
                                                          {"signature", vesk_test::b64(signature)}}
                                                         .dump()));
    }

    // The answer's value, or its error as a string.
    Json call(const std::string& op) {
        Json answer = Json::parse(h.call("main", "plugin:updater|" + op));
        // Success and failure share one return value, so tests tell them apart by kind: an object
        // is an answer, a string is an error.
        return answer["ok"] == true ? answer["value"] : answer["error"];
    }

    std::vector<std::string> staged_files() const {
        std::vector<std::string> names;
        // With the error code, a missing folder gives an empty list instead of an exception. An
        // empty result therefore means that nothing was staged, whether or not the folder was
        // made.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(h.paths.cache_dir / "updates", ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

}  // namespace

TEST(UpdaterPlugin, AVerifiedPackageIsStagedAndItsPlaceAnswered) {
    UpdaterRig rig;
    // The signature covers the very bytes that /pkg serves, and its comment names the version on
    // offer, so both checks pass.
    rig.offer("1.11.0", rig.signer.sign(rig.package, k_signed_1_11));
    rig.feed.set_default("/pkg", vesk_test::Reply{.body = rig.package, .content_type = "application/octet-stream"});
    ASSERT_EQ(rig.h.start(), "");

    Json found = rig.call("check");
    EXPECT_EQ(found["version"], "1.11.0");
    // The feed's notes reach the front end under the name body.
    EXPECT_EQ(found["body"], "Faster start-up\n- Quicker pill");

    Json staged = rig.call("download_and_install");
    ASSERT_TRUE(staged.is_object()) << staged.dump();
    const std::filesystem::path path = staged["staged"].get<std::string>();
    EXPECT_EQ(path, rig.h.paths.cache_dir / "updates" / "vesk-1.11.0.pkg");
    EXPECT_EQ(vesk_test::read_file(path), rig.package);
    // Listing the whole folder also shows that no temporary file was left beside the package.
    EXPECT_THAT(rig.staged_files(), ElementsAre("vesk-1.11.0.pkg"));
}

// Staging that the disk cuts short (a file size limit, as a full disk would)
// says why, leaves no part of the package under any name and keeps the
// package staged before whole; with room again the next try stages it.
TEST(UpdaterPlugin, AStagingTheDiskCutsShortKeepsWhatWasStagedAndTheNextTrySucceeds) {
    UpdaterRig rig;
    rig.offer("1.11.0", rig.signer.sign(rig.package, k_signed_1_11));
    rig.feed.set_default("/pkg", vesk_test::Reply{.body = rig.package, .content_type = "application/octet-stream"});
    ASSERT_EQ(rig.h.start(), "");
    ASSERT_TRUE(rig.call("check").is_object());
    // This first staging puts a good package in place, so that the failed one below has something
    // to damage.
    ASSERT_TRUE(rig.call("download_and_install").is_object());
    const auto staged = rig.h.paths.cache_dir / "updates" / "vesk-1.11.0.pkg";
    ASSERT_EQ(vesk_test::read_file(staged), rig.package);

    {
        // The package has 24 bytes, so the limit of 12 stops the write halfway. The limit ends
        // with this block, before the files are checked and the next try is made.
        vesk_test::FileSizeLimit full(rig.package.size() / 2);
        // The message has to name the folder and give the system's reason, so that a user can tell
        // what to free.
        EXPECT_EQ(rig.call("download_and_install"),
                  "could not stage the update in " + (rig.h.paths.cache_dir / "updates").string() + ": File too large");
    }
    // Still exactly one file, so the partial write was cleared away, and its bytes below are those
    // of the first staging.
    EXPECT_THAT(rig.staged_files(), ElementsAre("vesk-1.11.0.pkg"));
    EXPECT_EQ(vesk_test::read_file(staged), rig.package);

    // Without this, the old file would satisfy the checks below even if the next try wrote
    // nothing.
    std::filesystem::remove(staged);
    Json again = rig.call("download_and_install");
    ASSERT_TRUE(again.is_object()) << again.dump();
    EXPECT_EQ(vesk_test::read_file(staged), rig.package);
    EXPECT_THAT(rig.staged_files(), ElementsAre("vesk-1.11.0.pkg"));
}

TEST(UpdaterPlugin, NothingIsStagedUnderAPackageNameUnlessVerified) {
    struct Case {
        const char* name;
        // Picks the key that signs. The feed offers the same version in all the cases, so only the
        // signer or the download differs.
        bool stranger_signs;
        vesk_test::Reply download;
        const char* error;
    };
    const Case cases[] = {
        {"another key's signature", true, vesk_test::Reply{.body = "package bytes of v1.11.0"},
         "signature: does not match the file"},
        {"a changed package", false, vesk_test::Reply{.body = "package bytes of v1.11.0 and more"},
         "signature: does not match the file"},
        {"a failed download", false, vesk_test::Reply::json(404, "gone"), "update download answered status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case starts with no staged files, so one case cannot influence the
        // next.
        UpdaterRig rig;
        vesk_test::Signer stranger;
        // Binds to one of the two signers without copying it.
        const auto& signer = c.stranger_signs ? stranger : rig.signer;
        // The signature is always made over the rig's own package. In the changed case the feed
        // serves longer bytes, which no longer match it.
        rig.offer("1.11.0", signer.sign(rig.package, k_signed_1_11));
        rig.feed.set_default("/pkg", c.download);
        ASSERT_EQ(rig.h.start(), "");
        // The check succeeds even with a bad signature, because there is no package yet to hold it
        // against; the refusal comes with the download.
        ASSERT_TRUE(rig.call("check").is_object());
        EXPECT_EQ(rig.call("download_and_install"), c.error);
        EXPECT_THAT(rig.staged_files(), ::testing::IsEmpty());
    }
}

TEST(UpdaterPlugin, AFeedVersionCannotLeadTheStagedFileOutOfItsFolder) {
    UpdaterRig rig;
    // Used as it stands, the version would make the path updates/vesk-1.11.0/../../../escaped.pkg.
    // The three steps up leave the version folder, updates and the cache folder, and end beside
    // the cache.
    rig.offer("1.11.0/../../../escaped", rig.signer.sign(rig.package, k_signed_1_11));
    rig.feed.set_default("/pkg", vesk_test::Reply{.body = rig.package});
    ASSERT_EQ(rig.h.start(), "");
    // The version with its tail still counts as an update, so the download really has to deal with
    // it.
    ASSERT_TRUE(rig.call("check").is_object());
    Json staged = rig.call("download_and_install");
    ASSERT_TRUE(staged.is_object()) << staged.dump();
    // The name holds only the three numbers, with the tail gone.
    EXPECT_EQ(std::filesystem::path(staged["staged"].get<std::string>()),
              rig.h.paths.cache_dir / "updates" / "vesk-1.11.0.pkg");
    EXPECT_THAT(rig.staged_files(), ElementsAre("vesk-1.11.0.pkg"));
    // This is where the file would have landed had the steps up been followed.
    EXPECT_FALSE(std::filesystem::exists(rig.h.dir / "escaped.pkg"));
}

TEST(UpdaterPlugin, APackageIsStagedOnlyUnderTheVersionItsSignatureVouchesFor) {
    struct Case {
        const char* name;
        const char* feed_version;
        const char* trusted_comment;
        const char* error;
    };
    // All of these signatures are made with the right key over the right bytes, so only the
    // version in the trusted comment can stop them. It has to equal the offered one: a genuine
    // 1.11.0 package offered as 1.12.0 is refused, which prevents an old release from passing as a
    // new one. A comment without a version is refused too.
    const Case cases[] = {
        {"an older signed package offered as a newer version", "1.12.0", k_signed_1_11,
         "update signature: the signed package is version 1.11.0, not 1.12.0"},
        {"a package older than this one offered as newer", "1.11.0", "timestamp:1765000000\tfile:vesk_1.9.0_amd64.pkg",
         "update signature: the signed package is version 1.9.0, not 1.11.0"},
        {"a signature that names no version", "1.11.0", "timestamp:1765000000\tfile:vesk.pkg",
         "update signature: the trusted comment names no version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        rig.offer(c.feed_version, rig.signer.sign(rig.package, c.trusted_comment));
        rig.feed.set_default("/pkg", vesk_test::Reply{.body = rig.package});
        ASSERT_EQ(rig.h.start(), "");
        // The check repeats the feed's claim unverified; it is tested against the signature only
        // when the package is downloaded.
        ASSERT_EQ(rig.call("check")["version"], c.feed_version);
        EXPECT_EQ(rig.call("download_and_install"), c.error);
        EXPECT_THAT(rig.staged_files(), ::testing::IsEmpty());
    }
}

TEST(UpdaterPlugin, RequestsFollowRedirectsOnlyWithinTheirOrigin) {
    // Outlives the loop, so its request counts cover all the cases together.
    vesk_test::ServiceDouble elsewhere;
    struct Case {
        const char* name;
        // A function, because the target contains the feed's port, which is known only once that
        // case's rig exists.
        std::function<std::string(const UpdaterRig&)> location;
        bool staged;
    };
    // An origin is scheme, host and port together, and each refused case changes a part of it. The
    // name localhost counts as another host even though it leads to the same machine.
    const Case cases[] = {
        {"the same origin", [](const UpdaterRig& r) { return r.feed.base_url() + "/pkg-moved"; }, true},
        {"another port", [&](const UpdaterRig&) { return elsewhere.base_url() + "/pkg-moved"; }, false},
        {"another host name",
         [](const UpdaterRig& r) { return "http://localhost:" + std::to_string(r.feed.port()) + "/pkg-moved"; }, false},
        {"another scheme", [](const UpdaterRig& r) { return "https://127.0.0.1:" + std::to_string(r.feed.port()) + "/pkg-moved"; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        rig.offer("1.11.0", rig.signer.sign(rig.package, k_signed_1_11));
        rig.feed.set_default("/pkg", vesk_test::Reply::redirect(c.location(rig)));
        rig.feed.set_default("/pkg-moved", vesk_test::Reply{.body = rig.package});
        // The other server offers the same valid package, so a followed redirect to it would end
        // in a staged file and be noticed.
        elsewhere.set_default("/pkg-moved", vesk_test::Reply{.body = rig.package});
        ASSERT_EQ(rig.h.start(), "");
        ASSERT_TRUE(rig.call("check").is_object());
        Json staged = rig.call("download_and_install");
        if (c.staged) {
            ASSERT_TRUE(staged.is_object()) << staged.dump();
            EXPECT_THAT(rig.staged_files(), ElementsAre("vesk-1.11.0.pkg"));
        } else {
            // A refused redirect is an error string; an object here would mean that the package
            // was fetched and staged.
            ASSERT_TRUE(staged.is_string()) << "followed: " << staged.dump();
            EXPECT_THAT(staged.get<std::string>(), ::testing::HasSubstr("error following redirect to another origin"));
            EXPECT_THAT(rig.staged_files(), ::testing::IsEmpty());
        }
    }
    // The request must not even be sent; refusing the answer after asking would leave a count
    // here.
    EXPECT_EQ(elsewhere.count("/pkg-moved"), 0u);

    // The feed's own answer is not taken from another origin either.
    UpdaterRig rig;
    rig.feed.set_default(shell::plugins::UpdaterPlugin::feed_url("/update/{{target}}-{{arch}}/{{current_version}}", "1.10.18"),
                         vesk_test::Reply::redirect(elsewhere.base_url() + "/feed"));
    // This answer would pass as an update if it were read, so the check can fail only because of
    // the redirect.
    elsewhere.set_default("/feed", vesk_test::Reply::json(200, Json{{"version", "1.11.0"},
                                                                   {"url", elsewhere.base_url() + "/pkg-moved"},
                                                                   {"signature", "c2ln"}}
                                                                  .dump()));
    ASSERT_EQ(rig.h.start(), "");
    const Json checked = rig.call("check");
    ASSERT_TRUE(checked.is_string()) << "followed: " << checked.dump();
    EXPECT_THAT(checked.get<std::string>(), ::testing::HasSubstr("error following redirect to another origin"));
    // As with the package, the other server must not have been asked at all.
    EXPECT_EQ(elsewhere.count("/feed"), 0u);
}
